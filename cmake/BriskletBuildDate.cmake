# SPDX-License-Identifier: MIT
# The date a build carries in its man page and Debian changelog: the
# SOURCE_DATE_EPOCH of a reproducible build, else the date of the commit built
# from, else the date of the change log. Never the time of the build itself:
# two builds of one source must produce the same files.
function(brisklet_build_epoch variable source_dir)
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(${variable} "$ENV{SOURCE_DATE_EPOCH}" PARENT_SCOPE)
    return()
  endif()
  find_program(BRISKLET_GIT git)
  if(BRISKLET_GIT)
    execute_process(COMMAND ${BRISKLET_GIT} -C "${source_dir}" log -1 --format=%ct
      RESULT_VARIABLE result OUTPUT_VARIABLE epoch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(result EQUAL 0 AND epoch MATCHES "^[0-9]+$")
      set(${variable} "${epoch}" PARENT_SCOPE)
      return()
    endif()
  endif()
  file(TIMESTAMP "${source_dir}/CHANGELOG.md" epoch "%s" UTC)
  set(${variable} "${epoch}" PARENT_SCOPE)
endfunction()

# Formats an epoch as string(TIMESTAMP) does the current time; that command
# reads SOURCE_DATE_EPOCH, so the variable is set for the one call.
function(brisklet_format_epoch variable epoch format)
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(had_saved FALSE)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(had_saved TRUE)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP text "${format}" UTC)
  if(had_saved)
    set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  else()
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()
