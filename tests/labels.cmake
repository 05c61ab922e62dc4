# Read by ctest after the GoogleTest cases are discovered, from the lists
# that discovery leaves: labels by name.
function(label_tests label)
  foreach(pattern ${ARGN})
    foreach(name ${unit_tests_TESTS} ${run_tests_TESTS} ${survive_tests_TESTS}
                 ${surroundings_tests_TESTS} ${places_tests_TESTS} ${layout_tests_TESTS}
                 ${own_files_tests_TESTS})
      if(name MATCHES "${pattern}")
        set_tests_properties(${name} PROPERTIES LABELS ${label})
      endif()
    endforeach()
  endforeach()
endfunction()
label_tests(slow "GivesUpWhenAnotherRunHoldsTheLock")
label_tests(root "PowerCut" "ReadOnly" "Mode\\." "Foreseen" "OtherUser\\." "Place\\." "Turns\\."
            "Room\\." "FullFileSystem" "Planted\\.")
