# watch's consumer and this platform's folder part, as a library of their own
# so that the tests can drive the consumer through scripted folders.
if(WIN32)
  set(TASKDROP_FOLDER_WATCH_SOURCE folder_watch_win32.cpp)
else()
  set(TASKDROP_FOLDER_WATCH_SOURCE folder_watch_posix.cpp)
endif()
add_library(taskdrop_watch STATIC consumer.cpp look_problem.cpp
            ${TASKDROP_FOLDER_WATCH_SOURCE})
target_include_directories(taskdrop_watch PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_include_directories(taskdrop_watch SYSTEM PUBLIC ${TASKDROP_TOOL_HEADERS})
target_link_libraries(taskdrop_watch PUBLIC taskdrop_core)
target_link_libraries(taskdrop_tool PRIVATE taskdrop_watch)

# watch against its floors (scripts/bench.sh runs it).
if(NOT CMAKE_CROSSCOMPILING AND NOT TASKDROP_FUZZ AND NOT WIN32)
  add_executable(taskdrop_watch_bench ${PROJECT_SOURCE_DIR}/bench/watch_bench.cpp)
  target_link_libraries(taskdrop_watch_bench PRIVATE taskdrop_options)
  add_dependencies(taskdrop_watch_bench taskdrop_tool)
endif()
