#pragma once
// The one entry of the operation engine. Every request is an action code, a
// fixed-layout request record owned by the caller and the record's length,
// addressed to a step (0: the root step). The result is an engine error
// number, 0 on success.
//
// Records are laid out with 32-bit fields where handles of engine objects go;
// a handle is looked up in the process-wide handle table before it is used.
// Callbacks and texts handed through records travel the same way: a program
// registers its callbacks with the Register* functions below and puts the
// handles into the records.
#include <stdint.h>

#if defined(__GNUC__)
#define ZYNK_ENGINE_API __attribute__((visibility("default")))
#else
#define ZYNK_ENGINE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The question handler: (question code, additional code) -> answer.
typedef int (*CritAnsFunc)(int question, int additional);

// The nine progress callbacks, in the order of the 36-byte table of action
// 289. The context is the word entry 0 stores through its second argument.
typedef int (*ProgressBeginOpsFunc)(const void* stepList, uint32_t* context);
typedef int (*ProgressEndOpsFunc)(uint32_t context);
typedef int (*ProgressBeginStepFunc)(uint32_t context, uint32_t stepIndex);
typedef int (*ProgressPercentFunc)(uint32_t context, uint32_t level, uint32_t percent);
typedef int (*ProgressTextFunc)(uint32_t context, uint32_t a, uint32_t b, uint32_t c, const char* text);
typedef int (*ProgressLogFunc)(uint32_t context, int32_t kind, int32_t a, const char* text, uint32_t extra);
typedef int (*ProgressTimesFunc)(uint32_t context, uint32_t level, const uint32_t* times);
typedef int (*EngineCancelFunc)(int hard);
typedef int (*ProgressSetCancelFunc)(EngineCancelFunc cancel);
typedef int (*ProgressConfirmFunc)(int32_t action, int32_t mayContinue, int32_t atRisk);

// stubAct(step handle or 0, action, record, length) -> EngineError.
// For action 286 (getErrorDescription) the length carries the error number;
// for action 257 (setCritAns) the record argument is the CritAnsFunc itself.
ZYNK_ENGINE_API uint32_t stubAct(uint32_t step, int32_t action, void* record, uint32_t length);

// Handle of a progress callback for entry 0..8 of the table of action 289
// (the function must have the entry's type above); 0 for a null function or
// an entry out of range. Registering the same function again gives the same
// handle.
ZYNK_ENGINE_API uint32_t RegisterProgressCallback(int entry, void* function);
// Handle of a question handler as action 310 (getCritAns) reports it.
ZYNK_ENGINE_API CritAnsFunc ResolveCritAnsHandle(uint32_t handle);
// Why the last request was refused, where its error number alone does not
// say it (several causes share a number the callers know): a message text,
// or null when no reason was noted. It stands until the next request.
ZYNK_ENGINE_API const char* GetRefusalReasonText(void);
// The text behind a text handle that action 286 wrote; null for a bad handle.
ZYNK_ENGINE_API const char* ResolveEngineText(uint32_t handle);
// The memory behind a buffer handle: a caller buffer of a question's
// additional code, or one the engine handed out (the method list of
// getWipeParams), and its capacity; null for a bad handle.
ZYNK_ENGINE_API void* ResolveEngineBuffer(uint32_t handle, uint32_t* capacity);

// A caller's memory as the buffer handle records such as readDirect's and
// getWipeETA's take; the capacity bounds what the engine touches. The handle
// stays valid until UnregisterEngineBuffer; 0 for null memory.
ZYNK_ENGINE_API uint32_t RegisterEngineBuffer(void* data, uint32_t capacity);
ZYNK_ENGINE_API void UnregisterEngineBuffer(uint32_t handle);
// The sectors first..last of a disk (by index) that the bad-block maps
// recorded as failed: their number in *count, the first `room` of them in
// `sectors`. 0, or 65683 when no maps are kept.
ZYNK_ENGINE_API uint32_t GetEngineBadSectors(int32_t disk, uint64_t first, uint64_t last, uint64_t* sectors,
                                             uint32_t room, uint32_t* count);

#ifdef __cplusplus
}  // extern "C"
#endif
