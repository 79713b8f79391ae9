# Helpers that keep each folder's CMakeLists.txt to a line or two.

set(KARVEL_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${KARVEL_GEN_DIR})

# karvel_proto(TARGET files...): generates C++ for .proto files at build time. A file at
# <root>/a/b/x.proto is imported as "a/b/x.proto" and included as "a/b/x.pb.h".
function(karvel_proto target)
  set(srcs)
  foreach(proto ${ARGN})
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(cc ${KARVEL_GEN_DIR}/${stem}.pb.cc)
    set(h ${KARVEL_GEN_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc --cpp_out=${KARVEL_GEN_DIR} -I ${CMAKE_SOURCE_DIR} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}" VERBATIM)
    list(APPEND srcs ${cc})
  endforeach()
  target_sources(${target} PRIVATE ${srcs})
  target_include_directories(${target} PUBLIC ${KARVEL_GEN_DIR})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
endfunction()

# karvel_test(NAME sources... LIBS libs...): a GoogleTest program registered with CTest.
function(karvel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

# karvel_library(NAME n [DIRS d...] [FLAT] LIBS ... TEST_LIBS ...): one library from the sources of
# the current folder (or the given sub-folders), recursively. *_test.cpp files form the test program
# n_test; *_main.cpp files are left for the folder's own executables.
function(karvel_library)
  cmake_parse_arguments(L "" "NAME" "DIRS;LIBS;TEST_LIBS" ${ARGN})
  if(NOT L_DIRS)
    set(L_DIRS .)
  endif()
  set(all)
  foreach(d ${L_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c
      ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.proto)
    list(APPEND all ${found})
  endforeach()
  set(srcs)
  set(tests)
  set(protos)
  foreach(f ${all})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_main\\.cpp$")
    elseif(f MATCHES "\\.proto$")
      list(APPEND protos ${f})
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  if(NOT srcs AND NOT protos)
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE ${CMAKE_SOURCE_DIR} ${KARVEL_GEN_DIR})
    target_link_libraries(${L_NAME} INTERFACE ${L_LIBS})
  else()
    add_library(${L_NAME} STATIC ${srcs})
    target_include_directories(${L_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${L_NAME} PUBLIC ${L_LIBS})
    if(protos)
      karvel_proto(${L_NAME} ${protos})
    endif()
  endif()
  if(tests)
    karvel_test(${L_NAME}_test SOURCES ${tests} LIBS ${L_NAME} ${L_TEST_LIBS})
  endif()
endfunction()

# Adds every sub-folder that has a CMakeLists.txt.
function(karvel_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(c ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${c} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${c}/CMakeLists.txt)
      add_subdirectory(${c})
    endif()
  endforeach()
endfunction()
