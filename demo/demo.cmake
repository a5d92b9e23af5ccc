# Builds the demo server root in the build tree: files ending in ".in" get
# the absolute root filled in for @DEMO_ROOT@, the rest are copied as they
# are (permissions kept, so scripts stay executable).
file(GLOB_RECURSE demo_files RELATIVE ${QUILLSRV_DEMO_SOURCE} CONFIGURE_DEPENDS
     ${QUILLSRV_DEMO_SOURCE}/conf/* ${QUILLSRV_DEMO_SOURCE}/docs/* ${QUILLSRV_DEMO_SOURCE}/cgi-bin/*)
set(DEMO_ROOT ${QUILLSRV_DEMO_ROOT})
foreach(demo_file ${demo_files})
  if(demo_file MATCHES "\\.in$")
    string(REGEX REPLACE "\\.in$" "" demo_target ${demo_file})
    configure_file(${QUILLSRV_DEMO_SOURCE}/${demo_file} ${QUILLSRV_DEMO_ROOT}/${demo_target} @ONLY)
  else()
    configure_file(${QUILLSRV_DEMO_SOURCE}/${demo_file} ${QUILLSRV_DEMO_ROOT}/${demo_file} COPYONLY)
  endif()
endforeach()
file(MAKE_DIRECTORY ${QUILLSRV_DEMO_ROOT}/logs)
