# tarninfra_step(<name> <kind> LABELS <label>... TIMEOUT <seconds> [SETUP <fixture>] [NEEDS <fixture>...]
#                [AFTER <step>...] [PROCESSORS <n>] [LOCK <resource>...] [COST <n>]
#                [ENV <NAME=VALUE>...] [FIGURE <text>] COMMAND <word>...):
# one step of the test run, a CTest test run by scripts/inside/step.sh from the
# checkout TARNINFRA_CHECKOUT, with the kind that says where its report comes
# from (suite, report, check or build; step.sh). SETUP names the fixture it makes
# (a build), NEEDS those it needs; AFTER orders it after steps it needs nothing
# of; COST puts it before the steps of lower cost that could start with it; a
# missing real part skips it (exit 77) where that is allowed. FIGURE is a
# line of the run's figures, made of the step's report once it has passed
# ({passed}, {skipped}, {seconds}).
function(tarninfra_step name kind)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "SETUP;PROCESSORS;TIMEOUT;FIGURE;COST" "LABELS;NEEDS;AFTER;LOCK;ENV;COMMAND")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_TIMEOUT OR NOT arg_LABELS OR NOT arg_COMMAND)
    message(FATAL_ERROR "tarninfra_step(${name}): needs LABELS, TIMEOUT and COMMAND; unknown: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  add_test(NAME ${name} COMMAND bash scripts/inside/step.sh ${kind} ${name} ${arg_COMMAND}
    WORKING_DIRECTORY ${TARNINFRA_CHECKOUT})
  set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS};${kind}" TIMEOUT ${arg_TIMEOUT} SKIP_RETURN_CODE 77)
  if(DEFINED arg_FIGURE)
    list(APPEND arg_ENV "TARNINFRA_FIGURE=${arg_FIGURE}")
  endif()
  foreach(property SETUP:FIXTURES_SETUP NEEDS:FIXTURES_REQUIRED AFTER:DEPENDS PROCESSORS:PROCESSORS
                   LOCK:RESOURCE_LOCK ENV:ENVIRONMENT COST:COST)
    string(REPLACE ":" ";" pair ${property})
    list(GET pair 0 option)
    list(GET pair 1 ctest_property)
    if(DEFINED arg_${option})
      set_tests_properties(${name} PROPERTIES ${ctest_property} "${arg_${option}}")
    endif()
  endforeach()
endfunction()
