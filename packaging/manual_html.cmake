# One page of the manual as HTML, for the documentation the package installs:
# cmark renders the Markdown, the links between the manual's pages are
# pointed at their HTML pages, and the page gets a title of its own.
#
#   cmake -DCMARK=/usr/bin/cmark -DIN=docs/manual/window.md -DOUT=.../window.html
#         -P manual_html.cmake
cmake_minimum_required(VERSION 3.22)

execute_process(COMMAND "${CMARK}" --to html "${IN}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE body ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmark could not render ${IN} (${rc}): ${err}")
endif()
# href="command-line.md" and href="command-line.md#exit-codes": the HTML page.
string(REGEX REPLACE "href=\"([A-Za-z0-9_-]+)\\.md(#[^\"]*|)\"" "href=\"\\1.html\\2\"" body "${body}")
# Each heading gets the id its links use: its text in lower case, without
# what is neither a letter, a digit, a blank, "-" nor "_", blanks made "-".
string(REGEX MATCHALL "<h[1-6]>[^\n]*</h[1-6]>" headings "${body}")
foreach(heading IN LISTS headings)
  string(REGEX REPLACE "^<h([1-6])>(.*)</h[1-6]>$" "\\1" level "${heading}")
  string(REGEX REPLACE "^<h[1-6]>(.*)</h[1-6]>$" "\\1" text "${heading}")
  string(REGEX REPLACE "<[^>]*>" "" slug "${text}")
  string(TOLOWER "${slug}" slug)
  string(REGEX REPLACE "[^a-z0-9 _-]" "" slug "${slug}")
  string(REPLACE " " "-" slug "${slug}")
  string(REPLACE "${heading}" "<h${level} id=\"${slug}\">${text}</h${level}>" body "${body}")
endforeach()
# The page's first heading is its title.
set(title "Quorvane")
if(body MATCHES "<h1[^>]*>([^<]*)</h1>")
  set(title "${CMAKE_MATCH_1}")
endif()
file(WRITE "${OUT}" "<!DOCTYPE html>
<html lang=\"en\">
<head>
<meta charset=\"utf-8\">
<title>${title}</title>
</head>
<body>
${body}</body>
</html>
")
