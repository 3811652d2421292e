# CPack post-build step (CPACK_POST_BUILD_SCRIPTS): adds the control fields that CPack has no
# variable for, CPACK_VANTOREL_CONTROL_FIELDS ("Name: value" each), to every Debian package
# CPack made. dpkg-deb unpacks the package, the fields go to the end of its control file, and
# dpkg-deb builds it again in the same place; the files and maintainer scripts stay as they were.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  string(STRIP "${control}" control)
  foreach(field IN LISTS CPACK_VANTOREL_CONTROL_FIELDS)
    string(REGEX MATCH "^[^:]+" name "${field}")
    if(control MATCHES "(^|\n)${name}:")
      message(FATAL_ERROR "the package's control file has a ${name} field already")
    endif()
    string(APPEND control "\n${field}")
  endforeach()
  file(WRITE ${tree}/DEBIAN/control "${control}\n")
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
