# The sample files, made at build time: the tests' real data, and the
# benchmark's when no corpus folder is at hand. Sets korvex_sample_dir and
# the target korvex_sample_files.
set(korvex_sample_dir ${PROJECT_BINARY_DIR}/tests/samples)
include_guard(GLOBAL)
set(korvex_samples text.txt manual.html image.rgb program.bin tables.bin)
list(TRANSFORM korvex_samples PREPEND ${korvex_sample_dir}/)
add_executable(korvex_samples ${PROJECT_SOURCE_DIR}/tests/samples.cpp)
add_custom_command(OUTPUT ${korvex_samples}
  COMMAND korvex_samples ${korvex_sample_dir}
  DEPENDS korvex_samples
  COMMENT "Writing the sample files")
add_custom_target(korvex_sample_files ALL DEPENDS ${korvex_samples})
