# Writes the build settings read from git into OUT, touching the file only when they changed,
# so that every build is current without relinking when nothing moved.
set(settings "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SRC} rev-parse HEAD
    OUTPUT_VARIABLE rev RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND rev)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
      ${GIT} -C ${SRC} show -s --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD
      OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT} -C ${SRC} status --porcelain
      OUTPUT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status)
      set(modified true)
    else()
      set(modified false)
    endif()
    set(settings "    {\"vcs\", \"git\"},\n    {\"vcs.revision\", \"${rev}\"},\n    {\"vcs.time\", \"${time}\"},\n    {\"vcs.modified\", \"${modified}\"},\n")
  endif()
endif()
set(content "// Generated at build time; do not edit.\n#include \"pkg/buildinfo/buildinfo.hpp\"\n\nnamespace brisel::buildinfo {\n\nstd::optional<std::vector<Setting>> ReadBuildInfo() {\n  return std::vector<Setting>{\n${settings}  };\n}\n\n}  // namespace brisel::buildinfo\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUT} "${content}")
endif()
