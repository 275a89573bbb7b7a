# The reference codec, generated inputs and small helpers, shared by the tests
# and the benchmark: whichever is configured first defines the library, and
# both find the sample files and the list of its sources here.
set(korvex_reference_sources adversarial.cpp reference_encoder.cpp test_util.cpp)
list(TRANSFORM korvex_reference_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
include(${CMAKE_CURRENT_LIST_DIR}/samples.cmake)
# Where the helpers find the tool and the real data.
set(korvex_reference_definitions
  KORVEX_EXE="$<TARGET_FILE:korvex>"
  KORVEX_SAMPLE_DIR="${korvex_sample_dir}"
  KORVEX_CORPUS_DIR="${KORVEX_CORPUS_DIR}"
  KORVEX_TEST_WITH_CORPUS=$<BOOL:${KORVEX_TEST_WITH_CORPUS}>)

include_guard(GLOBAL)
add_library(korvex_reference STATIC ${korvex_reference_sources})
target_link_libraries(korvex_reference PUBLIC korvex_internals)
target_compile_definitions(korvex_reference PRIVATE ${korvex_reference_definitions})
add_dependencies(korvex_reference korvex_sample_files)
