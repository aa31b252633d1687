# Precompiled headers (GCC). Asio, Beast, {fmt} and, in the tests,
# GoogleTest are most of what the compiler reads in nearly every translation
# unit; parsed once into a precompiled header, they no longer dominate the
# build. Two headers: the service's (kestrel_pch) and the tests' (the same
# plus GoogleTest, kestrel_pch_test). Both begin with cmake/asio_config.h:
# every C++ target of the build uses one of them (kestrel_precompile_all,
# called at the end of the top-level CMakeLists.txt), so each translation
# unit gets the Asio configuration through it, as the global -include gives
# it to the builds without precompiled headers.
set(kestrel_pch_headers
  ${CMAKE_SOURCE_DIR}/cmake/asio_config.h
  <algorithm> <array> <chrono> <cstdint> <expected> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <thread> <utility> <vector>
  <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/ip/udp.hpp> <boost/asio/posix/stream_descriptor.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp>
  <fmt/format.h>)

add_library(kestrel_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(kestrel_pch PRIVATE kestrel_options Boost::headers)
target_include_directories(kestrel_pch SYSTEM PRIVATE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
target_precompile_headers(kestrel_pch PRIVATE ${kestrel_pch_headers})

if(TARGET GTest::gmock)
  add_library(kestrel_pch_test STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(kestrel_pch_test PRIVATE kestrel_options Boost::headers GTest::gmock GTest::gtest)
  target_include_directories(kestrel_pch_test SYSTEM PRIVATE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
  target_precompile_headers(kestrel_pch_test PRIVATE ${kestrel_pch_headers} <gmock/gmock.h> <gtest/gtest.h>)
endif()

# Gives every C++ target below `dir` a precompiled header: the tests' to the
# targets that link GoogleTest, the service's to the others.
function(kestrel_precompile_all dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$" OR target MATCHES "^kestrel_pch")
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(TARGET kestrel_pch_test AND ("GTest::gtest_main" IN_LIST libs OR "GTest::gmock" IN_LIST libs OR "GTest::gtest" IN_LIST libs))
      target_precompile_headers(${target} REUSE_FROM kestrel_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM kestrel_pch)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kestrel_precompile_all(${sub})
  endforeach()
endfunction()
