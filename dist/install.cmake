# Run by `cmake --install`: the files that name installed paths are filled
# in here, at install time, so that they follow a --prefix given then. The
# systemd units name the installed program; the example server root names
# its own installed directory (demo/ with its templates filled in).
set(prefix "${CMAKE_INSTALL_PREFIX}")
# A stage of its own, so that installs from one build tree at the same time
# cannot mix their files.
string(RANDOM LENGTH 12 tag)
set(stage "${QUILLSRV_BINARY_DIR}/install-stage-${tag}")

set(QUILLSRV_BINDIR "${prefix}/${QUILLSRV_INSTALL_BINDIR}")
foreach(unit quillsrv.service quillsrv.socket quillsrv@.service)
  configure_file("${QUILLSRV_SOURCE_DIR}/dist/systemd/${unit}.in" "${stage}/systemd/${unit}" @ONLY)
endforeach()
file(INSTALL DESTINATION "${prefix}/${QUILLSRV_INSTALL_UNITDIR}" TYPE FILE
     FILES "${stage}/systemd/quillsrv.service" "${stage}/systemd/quillsrv.socket"
           "${stage}/systemd/quillsrv@.service")

set(DEMO_ROOT "${prefix}/${QUILLSRV_INSTALL_DATADIR}/quillsrv/example")
set(demo "${QUILLSRV_SOURCE_DIR}/demo")
file(GLOB_RECURSE demo_files RELATIVE "${demo}" "${demo}/conf/*" "${demo}/docs/*" "${demo}/cgi-bin/*")
foreach(demo_file ${demo_files})
  if(demo_file MATCHES "\\.in$")
    string(REGEX REPLACE "\\.in$" "" target "${demo_file}")
    configure_file("${demo}/${demo_file}" "${stage}/example/${target}" @ONLY)
  else()
    configure_file("${demo}/${demo_file}" "${stage}/example/${demo_file}" COPYONLY)
  endif()
endforeach()
file(MAKE_DIRECTORY "${stage}/example/logs")
file(INSTALL DESTINATION "${prefix}/${QUILLSRV_INSTALL_DATADIR}/quillsrv" TYPE DIRECTORY
     FILES "${stage}/example" USE_SOURCE_PERMISSIONS)
file(REMOVE_RECURSE "${stage}")
