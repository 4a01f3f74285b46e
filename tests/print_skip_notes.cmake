# Prints why each test that ctest has just skipped was skipped: ctest shows
# the output of failed tests only. NOTES is the folder the tests write to.
file(GLOB notes "${NOTES}/*")
if(notes)
  list(SORT notes)
  set(text "Why tests were skipped:\n")
  foreach(note IN LISTS notes)
    file(READ "${note}" line)
    string(APPEND text "  ${line}")
  endforeach()
  message("${text}")
endif()
