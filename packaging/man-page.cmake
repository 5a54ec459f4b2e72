# Makes the manual page dunecrawld(8) from its template, with the settings
# section built from the settings table of the README (the table's rows,
# in its order), so that the two always list the same settings.
#   cmake -DREADME=README.md -DTEMPLATE=dunecrawld.8.in -DOUTPUT=dunecrawld.8
#         -DVERSION=... -DDATE=YYYY-MM-DD -DEXAMPLE=... -DDOC=... -P man-page.cmake

# roff TEXT: the README's markdown cell as roff. Backslashes are escaped
# first; `code` becomes bold; a hyphen becomes a minus sign (all hyphens
# in the table are parts of names, values or options); a link to a section
# of the README becomes its title and "in the README".
function(roff text out)
  string(REGEX REPLACE "\\[([^]]*)\\]\\(#[^)]*\\)" "\"\\1\" in the README" text "${text}")
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(STRINGS ${README} lines ENCODING UTF-8)
set(in_section FALSE)
set(SETTINGS "")
set(rows 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^## ")
    if(line STREQUAL "## Settings")
      set(in_section TRUE)
    elseif(in_section)
      break()
    endif()
    continue()
  endif()
  # A row: | names | default | meaning |, after the header and its rule.
  if(NOT in_section OR NOT line MATCHES "^\\| *(`[^|]*) *\\| *([^|]*[^ |]) *\\| *([^|]*[^ |]) *\\|$")
    continue()
  endif()
  roff("${CMAKE_MATCH_1}" names)
  roff("${CMAKE_MATCH_2}" default)
  roff("${CMAKE_MATCH_3}" meaning)
  string(STRIP "${names}" names)
  if(default MATCHES "^(required|unset)")
    set(default "(${default})")
  else()
    set(default "(default: \\fI${default}\\fR)")
  endif()
  string(SUBSTRING "${meaning}" 0 1 first)
  string(SUBSTRING "${meaning}" 1 -1 rest)
  string(TOUPPER "${first}" first)
  string(APPEND SETTINGS ".TP\n${names} ${default}\n${first}${rest}.\n")
  math(EXPR rows "${rows} + 1")
endforeach()
if(rows LESS 5)
  message(FATAL_ERROR "${README}: no settings table under \"## Settings\" (${rows} rows found)")
endif()
string(STRIP "${SETTINGS}" SETTINGS)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
