# SPDX-License-Identifier: MIT
# Run by CPack on the staged install before it builds the Debian package:
# Debian wants the man page compressed and the license and changelog under
# their own names in /usr/share/doc/<package>/. A plain install keeps the
# files as they are. Variables: CPACK_TEMPORARY_INSTALL_DIRECTORY (from
# CPack), CPACK_BRISKLET_* (from BriskletPackage.cmake).
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")

# gzip -9n would need gzip; CMake compresses a single file itself.
function(compress path)
  file(ARCHIVE_CREATE OUTPUT "${path}.gz" PATHS "${path}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  file(REMOVE "${path}")
endfunction()

file(GLOB pages "${root}/share/man/man*/*")
foreach(page IN LISTS pages)
  compress("${page}")
endforeach()

file(READ "${CPACK_BRISKLET_LICENSE_FILE}" license)
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REGEX REPLACE "\n([^\n])" "\n \\1" license "${license}")
file(WRITE "${doc}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${CPACK_PACKAGE_NAME}

Files: *
Copyright: ${CPACK_BRISKLET_COPYRIGHT}
License: Expat
 ${license}")
file(REMOVE "${doc}/LICENSE")

string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
"${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}; the changes are in CHANGELOG.md.gz.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
compress("${doc}/changelog")
compress("${doc}/CHANGELOG.md")
