# Makes the files that the packages carry from the ones in the source.  Run as
#   cmake -DMODE=<mode> -DIN=<file> -DOUT=<file> [-DMAINTAINER=<name <mail>>] -P render.cmake
# gzip       IN compressed with gzip at -9 and without name or time stamp, so that the output
#            depends on the content alone
# html       the manual IN rendered by mandoc as one HTML file with our style sheet
# changelog  CHANGELOG.md as a Debian changelog, compressed as for gzip
# rpm-changelog  CHANGELOG.md as the entries of an RPM package's %changelog
# copyright  LICENSE as a machine-readable Debian copyright file
# crlf       IN with each line ending in CR LF, as a Windows editor wants it
cmake_minimum_required(VERSION 3.22...3.25)

# The programs are looked up here, where they run, so that only the builds that make these files
# need them, and a missing one is named with the Debian package that has it.
function(find_tool program package out_var)
  find_program(found ${program} NO_CACHE)
  if(NOT found)
    message(FATAL_ERROR "${program} is not installed (apt-get install ${package}); it makes ${OUT}")
  endif()
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

function(run_to_file out)
  execute_process(COMMAND ${ARGN} OUTPUT_FILE "${out}.tmp" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE "${out}.tmp")
    message(FATAL_ERROR "${ARGN} failed: ${status}")
  endif()
  file(RENAME "${out}.tmp" "${out}")
endfunction()

# RFC 5322 date of an ISO date at midnight UTC, as a Debian changelog's trailer wants it.
function(rfc_date iso out_var)
  if(NOT iso MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "not a date of the form YYYY-MM-DD: ${iso}")
  endif()
  set(y ${CMAKE_MATCH_1})
  math(EXPR m "1${CMAKE_MATCH_2} - 100")
  math(EXPR d "1${CMAKE_MATCH_3} - 100")
  # Day of the week by Sakamoto's method, 0 for Sunday.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  if(m LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR i "${m} - 1")
  list(GET offsets ${i} offset)
  math(EXPR w "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${d}) % 7")
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET days ${w} day)
  list(GET months ${i} month)
  set(${out_var} "${day}, ${CMAKE_MATCH_3} ${month} ${CMAKE_MATCH_1} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# The words of one changelog item as lines of at most 78 columns: the first begins with FIRST,
# the others with NEXT.
function(fill_item words first next out_var)
  string(REGEX REPLACE " +" ";" words "${words}")
  set(result "")
  set(line "${first}")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(length GREATER 78 AND NOT line STREQUAL first)
      string(APPEND result "${line}\n")
      set(line "${next}")
    endif()
    string(APPEND line " ${word}")
  endforeach()
  set(${out_var} "${result}${line}\n" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "gzip")
  find_tool(gzip gzip gzip)
  run_to_file("${OUT}" "${gzip}" -9 -n -c "${IN}")
elseif(MODE STREQUAL "html")
  # mandoc sets the manual's examples in a fixed-width font with their indents, and puts the
  # release and the date in the footer. The page is one file: packaging/manual.css goes into it.
  find_tool(mandoc mandoc mandoc)
  run_to_file("${OUT}" "${mandoc}" -man -Thtml -Wstop,error "${IN}")
  file(READ "${OUT}" html)
  file(READ "${CMAKE_CURRENT_LIST_DIR}/manual.css" css)
  # A line of an example that starts with blanks gets a <br/> of its own, which a <pre> shows as
  # an empty line.
  set(fixed "")
  while(TRUE)
    string(FIND "${html}" "<pre>" start)
    if(start LESS 0)
      break()
    endif()
    string(SUBSTRING "${html}" 0 ${start} before)
    string(SUBSTRING "${html}" ${start} -1 html)
    string(FIND "${html}" "</pre>" end)
    if(end LESS 0)
      message(FATAL_ERROR "${OUT}: a <pre> without its </pre>")
    endif()
    string(SUBSTRING "${html}" 0 ${end} block)
    string(SUBSTRING "${html}" ${end} -1 html)
    string(REPLACE "\n<br/>\n" "\n" block "${block}")
    string(APPEND fixed "${before}${block}")
  endwhile()
  string(APPEND fixed "${html}")
  string(FIND "${fixed}" "</head>" head_end)
  if(head_end LESS 0)
    message(FATAL_ERROR "${OUT}: mandoc wrote no </head>")
  endif()
  string(REPLACE "</head>" "<style>\n${css}</style>\n</head>" fixed "${fixed}")
  file(WRITE "${OUT}" "${fixed}")
elseif(MODE STREQUAL "changelog" OR MODE STREQUAL "rpm-changelog")
  # Each "## <version> (<date>)" section becomes one entry and each "- " item, with the indented
  # lines that continue it, one item filled to 78 columns ("  * " for Debian, "- " for RPM);
  # Markdown's backticks go. Semicolons would split CMake's lists: they travel as the unit
  # separator.
  string(ASCII 31 semicolon)
  file(READ "${IN}" content)
  string(REPLACE ";" "${semicolon}" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(text "")
  set(item "")
  set(open_date "")
  foreach(line IN LISTS lines ITEMS "## end (0000-01-01)")
    string(REPLACE "`" "" line "${line}")
    if(NOT item STREQUAL "" AND NOT line MATCHES "^  +[^ ]")
      if(MODE STREQUAL "changelog")
        fill_item("${item}" "  *" "   " filled)
      else()
        fill_item("${item}" "-" " " filled)
      endif()
      string(APPEND text "${filled}")
      set(item "")
    endif()
    if(line MATCHES "^## ([^ ]+) \\(([^)]+)\\)$")
      if(open_date AND MODE STREQUAL "changelog")
        string(APPEND text "\n -- ${MAINTAINER}  ${open_date}\n\n")
      elseif(open_date)
        string(APPEND text "\n")
      endif()
      if(CMAKE_MATCH_1 STREQUAL "end")
        break()
      endif()
      set(version "${CMAKE_MATCH_1}")
      rfc_date("${CMAKE_MATCH_2}" open_date)
      if(MODE STREQUAL "changelog")
        string(APPEND text "noisediff (${version}) unstable; urgency=medium\n\n")
      else()
        # rpm's form of the date: "Tue Dec 22 2026" of "Tue, 22 Dec 2026 00:00:00 +0000".
        string(REGEX REPLACE "^(...), (..) (...) (....) .*$" "\\1 \\3 \\2 \\4" day "${open_date}")
        string(APPEND text "* ${day} ${MAINTAINER} - ${version}-1\n")
      endif()
    elseif(open_date AND line MATCHES "^- (.*)$")
      set(item "${CMAKE_MATCH_1}")
    elseif(NOT item STREQUAL "" AND line MATCHES "^  +(.*)$")
      string(APPEND item " ${CMAKE_MATCH_1}")
    elseif(open_date AND NOT line STREQUAL "")
      message(FATAL_ERROR "${IN}: a line in a release section that is not an item: ${line}")
    endif()
  endforeach()
  if(text STREQUAL "")
    message(FATAL_ERROR "${IN} holds no section of the form \"## <version> (<date>)\"")
  endif()
  string(REGEX REPLACE "\n+$" "\n" text "${text}")
  string(REPLACE "${semicolon}" ";" text "${text}")
  if(MODE STREQUAL "rpm-changelog")
    file(WRITE "${OUT}" "${text}")
  else()
    file(WRITE "${OUT}.txt" "${text}")
    find_tool(gzip gzip gzip)
    run_to_file("${OUT}" "${gzip}" -9 -n -c "${OUT}.txt")
    file(REMOVE "${OUT}.txt")
  endif()
elseif(MODE STREQUAL "crlf")
  file(READ "${IN}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${OUT}" "${text}")
elseif(MODE STREQUAL "copyright")
  # LICENSE is the licence's title, the copyright line and the licence's text.
  file(READ "${IN}" licence)
  if(NOT licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
    message(FATAL_ERROR "${IN} does not read as the MIT licence with one copyright line")
  endif()
  set(holder "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "\n\n" "\n.\n" body "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "\n" "\n " body " ${body}")
  file(WRITE "${OUT}"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: noisediff
Upstream-Contact: ${MAINTAINER}

Files: *
Copyright: ${holder}
License: Expat

License: Expat
${body}
")
else()
  message(FATAL_ERROR "unknown MODE: ${MODE}")
endif()
