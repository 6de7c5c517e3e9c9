# kavri_package(DEPS <targets...> [TEST_DEPS <targets...>])
#
# Declares the package in the current directory: a static library
# kavri_<path with _ for /> from every *.cc that is not a test or fuzz
# source, and one GoogleTest binary from every *_test.cc beside it.
# Test labels: the package's last path part; suites named *RootTest also get
# "root", *InteropTest "interop;root", *E2eTest "e2e;root", *SystemdTest
# "systemd;root" (booted machines).
function(kavri_package)
  cmake_parse_arguments(KP "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/internal ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" flat ${rel})
  get_filename_component(label ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(target kavri_${flat})

  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(fuzzers)
    list(REMOVE_ITEM srcs ${fuzzers})
  endif()

  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${KP_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${KP_DEPS})
  endif()

  if(tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${KP_TEST_DEPS}
      GTest::gmock GTest::gtest_main Threads::Threads)
    kavri_discover_tests(${target}_test ${label})
  endif()

  if(KAVRI_FUZZ AND fuzzers AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    foreach(fz ${fuzzers})
      get_filename_component(fzname ${fz} NAME_WE)
      add_executable(${target}_${fzname} ${fz})
      target_compile_options(${target}_${fzname} PRIVATE -fsanitize=fuzzer,address)
      target_link_options(${target}_${fzname} PRIVATE -fsanitize=fuzzer,address)
      target_link_libraries(${target}_${fzname} PRIVATE ${target})
    endforeach()
  endif()
endfunction()

# Registers a GoogleTest binary with CTest, labelling suites by their name.
# Test properties given to gtest_discover_tests are flattened into one list,
# so a multi-valued LABELS cannot pass through it; the labels are set by an
# include file that CTest reads after the discovered tests.
function(kavri_discover_tests target label)
  set(kinds unit root interop e2e systemd)
  set(filters "-*RootTest.*:*InteropTest.*:*E2eTest.*:*SystemdTest.*" "*RootTest.*" "*InteropTest.*" "*E2eTest.*"
    "*SystemdTest.*")
  set(labels "${label}" "${label}\\;root" "${label}\\;interop\\;root" "${label}\\;e2e\\;root"
    "${label}\\;systemd\\;root")
  # A systemd test may first make the booted machines' root (minutes).
  set(timeouts 300 300 600 600 900)
  set(script "")
  foreach(i RANGE 4)
    list(GET kinds ${i} kind)
    list(GET filters ${i} filter)
    list(GET labels ${i} labs)
    list(GET timeouts ${i} timeout)
    set(props TIMEOUT ${timeout})
    if(kind STREQUAL "systemd")
      # Each scenario boots its own machines in namespaces named by its
      # process, so two run side by side: most of their time is spent
      # waiting on the machines. Four slots each keep it to two at a time
      # with eight (one with four or fewer), beside unit tests but never
      # beside the serial root tests.
      list(APPEND props PROCESSORS 4)
    elseif(NOT kind STREQUAL "unit")
      list(APPEND props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "${filter}" TEST_LIST ${target}_${kind}_TESTS PROPERTIES ${props})
    string(APPEND script
      "if(${target}_${kind}_TESTS)\n"
      "  set_tests_properties(\${${target}_${kind}_TESTS} PROPERTIES LABELS \"${labs}\")\n"
      "endif()\n")
  endforeach()
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${labels_file} "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
