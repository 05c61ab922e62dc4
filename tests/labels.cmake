# Read by ctest after the GoogleTest cases are discovered, from the lists
# that discovery leaves: labels by name. A case may take several labels,
# so each case's are gathered before they are set.
set(slow_patterns
    # a real 30-second wait for the lock
    "GivesUpWhenAnotherRunHoldsTheLock"
    # each walk runs the program once for every point it walks
    "Walk\\."
    # each seed runs the program on 200 pairs of random files, four times
    "RandomOldFiles\\.")
set(root_patterns "PowerCut" "ReadOnly" "Mode\\." "Foreseen" "OtherUser\\." "Place\\." "Turns\\."
                  "AtTheEdge" "OfTheUndo" "Room\\." "FullFileSystem" "Planted\\." "OnAFullDisk"
                  "TheUserCannotWrite")
foreach(name ${unit_tests_TESTS} ${portable_finder_tests_TESTS} ${run_tests_TESTS}
             ${layout_tests_TESTS} ${survive_tests_TESTS} ${surroundings_tests_TESTS}
             ${places_tests_TESTS} ${own_files_tests_TESTS})
  set(labels)
  foreach(label slow root)
    foreach(pattern ${${label}_patterns})
      if(name MATCHES "${pattern}")
        list(APPEND labels ${label})
        break()
      endif()
    endforeach()
  endforeach()
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
  # btrfs gives back the metadata a step reserved in its own time, which
  # other work on the machine moves: at its edge, the check and the run are
  # compared with nothing else running.
  if(name MATCHES "MetadataAtTheEdge")
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
