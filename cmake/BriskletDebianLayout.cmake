# SPDX-License-Identifier: MIT
# Run by CPack on the staged install before it builds the Debian packages:
# Debian wants the man page compressed and, in every package, the license and
# a changelog under their own names in /usr/share/doc/<package>/. A plain
# install keeps the files as they are. Variables:
# CPACK_TEMPORARY_INSTALL_DIRECTORY (from CPack; it holds one folder per
# component), CPACK_BRISKLET_* (from BriskletPackage.cmake).

# gzip -9n would need gzip; CMake compresses a single file itself.
function(compress path)
  file(ARCHIVE_CREATE OUTPUT "${path}.gz" PATHS "${path}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  file(REMOVE "${path}")
endfunction()

file(READ "${CPACK_BRISKLET_LICENSE_FILE}" license)
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REGEX REPLACE "\n([^\n])" "\n \\1" license "${license}")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)

# CPACK_BRISKLET_PACKAGES pairs each component with its package's name.
foreach(pair IN LISTS CPACK_BRISKLET_PACKAGES)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
  set(doc "${root}/share/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")

  file(GLOB pages "${root}/share/man/man*/*")
  foreach(page IN LISTS pages)
    compress("${page}")
  endforeach()

  file(WRITE "${doc}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${CPACK_PACKAGE_NAME}

Files: *
Copyright: ${CPACK_BRISKLET_COPYRIGHT}
License: Expat
 ${license}")
  file(REMOVE "${doc}/LICENSE")

  file(WRITE "${doc}/changelog"
"${package} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}; the changes are in CHANGELOG.md.gz of
    the package ${CPACK_PACKAGE_NAME}.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
  compress("${doc}/changelog")
  if(EXISTS "${doc}/CHANGELOG.md")
    compress("${doc}/CHANGELOG.md")
  endif()
endforeach()
