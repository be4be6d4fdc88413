# Runs PROGRAM with SWITCH and writes what it prints to OUT; a build step.
set(ENV{MOVELIRA_MODELS_DIR} "${OUT}.no-models")
execute_process(COMMAND ${PROGRAM} ${SWITCH} OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "${PROGRAM} ${SWITCH} failed: ${status}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
