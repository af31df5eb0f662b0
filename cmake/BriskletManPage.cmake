# SPDX-License-Identifier: MIT
# Run by the install step: installs the man page with the date and version of
# the build in its .TH line, so that neither is kept up to date by hand.
# Variables: BRISKLET_SOURCE_DIR, BRISKLET_VERSION, BRISKLET_STAGING (a folder
# of its own) and BRISKLET_MAN_DESTINATION (absolute, DESTDIR not included).
include(${BRISKLET_SOURCE_DIR}/cmake/BriskletBuildDate.cmake)
brisklet_build_epoch(epoch "${BRISKLET_SOURCE_DIR}")
brisklet_format_epoch(date "${epoch}" "%Y-%m-%d")

set(page brisklet-supervisor.8)
file(READ "${BRISKLET_SOURCE_DIR}/supervisor/${page}" text)
string(REGEX REPLACE "\n\\.TH ([^ \n]+) ([^ \n]+)[^\n]*"
  "\n.TH \\1 \\2 ${date} \"brisklet ${BRISKLET_VERSION}\" \"System Administration\"" text "${text}")
file(WRITE "${BRISKLET_STAGING}/${page}" "${text}")
file(INSTALL DESTINATION "${BRISKLET_MAN_DESTINATION}" TYPE FILE FILES "${BRISKLET_STAGING}/${page}")
file(REMOVE_RECURSE "${BRISKLET_STAGING}")
