# The fuzz targets that drive the library on the simulated line, each
# fuzz/<name>.cpp with its seed corpus in fuzz/corpus/<name>/ and the inputs
# that once made it fail in fuzz/regress/<name>/. Built with libFuzzer by
# fuzz/CMakeLists.txt (clang, VELLINK_FUZZ=ON), and replayed over those inputs
# by tests/regress in every build, so both take the list from here.
set(VEL_FUZZ_TARGETS fuzz_receive fuzz_send fuzz_commands fuzz_errnum fuzz_cancel)
# The emulated unit's command parser, where the model is part of the build.
if(TARGET velunit_model)
  list(APPEND VEL_FUZZ_TARGETS fuzz_unit_parser)
endif()
