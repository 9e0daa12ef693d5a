// The library's one export.
#include "taskdrop.h"

#include "platform.hpp"
#include "task_file.hpp"

extern "C" TASKDROP_API int32_t TASKDROP_CALL
SaveFile(int32_t Field1, const char *Field2, const char *Field3, double Field4,
         double Field5, double Field6, double Field7, int32_t Field8,
         const char *Folder, const char *Field9) {
    const taskdrop::FloatDefaults defaults;
    taskdrop::TaskFields fields;
    fields.field1 = Field1;
    fields.field2 = Field2;
    fields.field3 = Field3;
    fields.field4 = Field4;
    fields.field5 = Field5;
    fields.field6 = Field6;
    fields.field7 = Field7;
    fields.field8 = Field8;
    fields.field9 = Field9;
    return taskdrop::WriteTaskFile(taskdrop::SystemPlatform(), fields, Folder);
}
