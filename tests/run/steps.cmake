# tarninfra_step(<name> <kind> LABELS <label>... TIMEOUT <seconds> [SETUP <fixture>] [NEEDS <fixture>...]
#                [AFTER <step>...] [PROCESSORS <n>] [LOCK <resource>...] [COST <n>]
#                [ENV <NAME=VALUE>...] [FIGURE <text>] COMMAND <word>...):
# one step of the test run, a CTest test run by scripts/inside/step.sh from the
# checkout TARNINFRA_CHECKOUT, with the kind that says where its report comes
# from (suite, report, check or build; step.sh). COMMAND is a step body of
# scripts/inside/steps/ (its name, then its arguments) or a program. Every step
# is in the whole run (the label full) but the quick run's own, which say so
# (quick-only, which adds quick). SETUP names the fixture it makes (a build),
# NEEDS those it needs; AFTER orders it after steps whose side effects it must
# not meet; COST puts it before the steps of lower cost that could start with
# it; a missing real part skips it (exit 77) where that is allowed. FIGURE is a
# line of the run's figures, made of the step's report once it has passed
# ({passed}, {skipped}, {seconds}).
function(tarninfra_step name kind)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "SETUP;PROCESSORS;TIMEOUT;FIGURE;COST" "LABELS;NEEDS;AFTER;LOCK;ENV;COMMAND")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_TIMEOUT OR NOT DEFINED arg_LABELS OR NOT DEFINED arg_COMMAND)
    message(FATAL_ERROR "tarninfra_step(${name}): needs LABELS, TIMEOUT and COMMAND; unknown: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if("quick-only" IN_LIST arg_LABELS)
    list(APPEND arg_LABELS quick)
  elseif(NOT "full" IN_LIST arg_LABELS)
    message(FATAL_ERROR "tarninfra_step(${name}): every step is in the whole run (LABELS full ...), but the quick run's own (LABELS quick-only)")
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

# tarninfra_suite(<name> LABELS <label>... TIMEOUT <seconds> PYTHON <interpreter> [WHEEL <pattern>]
#                 [RELEASE <dir>] [VARIANTS <dir>] [TABLEGEN <path>] [HOST <opencode>]
#                 [NEEDS ...] [AFTER ...] [COST <n>] [ENV <NAME=VALUE>...] [FIGURE <text>]
#                 [PYTEST <argument>...]):
# a pytest suite of the run: tests/ but the run's own tests, on PYTHON, against
# the package files of WHEEL (a pattern naming one file), with the release in
# RELEASE, the variant builds in VARIANTS, the build step TABLEGEN and the agent
# host HOST where it is installed (each empty by default: the tests that need it
# skip). Each case has TARNINFRA_TEST_TIMEOUT seconds, so that a hung one fails
# alone, named, and the rest of the suite's report stays. The suite's own name
# (after "suite.") labels its figures.
if(NOT DEFINED TARNINFRA_TEST_TIMEOUT)
  set(TARNINFRA_TEST_TIMEOUT 600)
endif()
function(tarninfra_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;PYTHON;WHEEL;RELEASE;VARIANTS;TABLEGEN;HOST;FIGURE;COST"
                        "LABELS;NEEDS;AFTER;ENV;PYTEST")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_PYTHON)
    message(FATAL_ERROR "tarninfra_suite(${name}): needs PYTHON; unknown: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  string(REGEX REPLACE "^suite\\." "" label ${name})
  set(options LABELS ${arg_LABELS} TIMEOUT ${arg_TIMEOUT})
  foreach(option NEEDS AFTER COST FIGURE)
    if(DEFINED arg_${option})
      list(APPEND options ${option} ${arg_${option}})
    endif()
  endforeach()
  tarninfra_step(${name} suite ${options}
    ENV TARNINFRA_SUITE=${label} TARNINFRA_WHEEL=${arg_WHEEL} TARNINFRA_RELEASE=${arg_RELEASE}
        TARNINFRA_VARIANTS=${arg_VARIANTS} TARNINFRA_TABLEGEN=${arg_TABLEGEN} TARNINFRA_OPENCODE=${arg_HOST} ${arg_ENV}
    COMMAND ${arg_PYTHON} -m pytest --ignore=${TARNINFRA_CHECKOUT}/tests/run
            --timeout=${TARNINFRA_TEST_TIMEOUT} --timeout-method=signal ${arg_PYTEST})
endfunction()
