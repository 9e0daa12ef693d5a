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
