// Dispatcher objects and deferred work: events, waits, fast mutexes, mutexes and
// semaphores, DPCs, timers, system time, system threads and work items.
#pragma once
#include "nt_base.h"

struct _DEVICE_OBJECT;      // defined with the I/O manager's structures
struct _OBJECT_ATTRIBUTES;  // defined with the object and registry structures

typedef CHAR CCHAR;

#ifndef STATUS_WAIT_2
#define STATUS_WAIT_2 NT_STATUS(0x00000002L)
#endif
#ifndef STATUS_WAIT_3
#define STATUS_WAIT_3 NT_STATUS(0x00000003L)
#endif
#ifndef STATUS_WAIT_63
#define STATUS_WAIT_63 NT_STATUS(0x0000003FL)
#endif
#ifndef STATUS_ABANDONED_WAIT_0
#define STATUS_ABANDONED_WAIT_0 NT_STATUS(0x00000080L)
#endif
#ifndef STATUS_USER_APC
#define STATUS_USER_APC NT_STATUS(0x000000C0L)
#endif
#ifndef STATUS_SEMAPHORE_LIMIT_EXCEEDED
#define STATUS_SEMAPHORE_LIMIT_EXCEEDED NT_STATUS(0xC0000047L)
#endif
#ifndef STATUS_MUTANT_NOT_OWNED
#define STATUS_MUTANT_NOT_OWNED NT_STATUS(0xC0000046L)
#endif
#ifndef STATUS_THREAD_IS_TERMINATING
#define STATUS_THREAD_IS_TERMINATING NT_STATUS(0xC000004BL)
#endif

// ---- processor modes, wait reasons, wait types --------------------------
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

typedef enum _KWAIT_REASON {
  Executive,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive,
  WrFreePage,
  WrPageIn,
  WrPoolAllocation,
  WrDelayExecution,
  WrSuspended,
  WrUserRequest,
  WrEventPair,
  WrQueue,
  WrLpcReceive,
  WrLpcReply,
  WrVirtualMemory,
  WrPageOut,
  WrRendezvous,
  Spare2,
  Spare3,
  Spare4,
  Spare5,
  Spare6,
  WrKernel,
  MaximumWaitReason
} KWAIT_REASON;

typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;

// Wait blocks built into every thread: a wait on up to this many objects needs
// no wait block array of its own.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

// ---- dispatcher objects -------------------------------------------------
typedef enum _KOBJECTS {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  ProcessObject = 3,
  QueueObject = 4,
  SemaphoreObject = 5,
  ThreadObject = 6,
  GateObject = 7,
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9
} KOBJECTS;

// The common head of every object a thread can wait on. WaitListHead links the
// wait blocks of the threads waiting on the object.
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Absolute;
  UCHAR Size;      // in LONGs
  UCHAR Inserted;  // timers: set in the timer queue
  LONG SignalState;
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

typedef struct _KTHREAD KTHREAD, *PKTHREAD, *PRKTHREAD;
typedef struct _ETHREAD ETHREAD, *PETHREAD;

// One object of one wait of one thread, linked into the object's wait list.
typedef struct _KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  PKTHREAD Thread;
  PVOID Object;
  struct _KWAIT_BLOCK* NextWaitBlock;
  USHORT WaitKey;   // index of the object in the wait
  USHORT WaitType;  // WAIT_TYPE of the wait
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

// ---- events -------------------------------------------------------------
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

EXTERN_C VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Each returns the state the event had before the call.
EXTERN_C LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
EXTERN_C LONG NTAPI KeResetEvent(PRKEVENT Event);
EXTERN_C LONG NTAPI KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
EXTERN_C VOID NTAPI KeClearEvent(PRKEVENT Event);
EXTERN_C LONG NTAPI KeReadStateEvent(PRKEVENT Event);

// ---- mutexes and semaphores ---------------------------------------------
typedef struct _KMUTANT {
  DISPATCHER_HEADER Header;  // SignalState 1: free; <= 0: owned (recursion depth)
  LIST_ENTRY MutantListEntry;
  PKTHREAD OwnerThread;
  BOOLEAN Abandoned;
  UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

EXTERN_C VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// Returns the previous signal state.
EXTERN_C LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
EXTERN_C LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex);

typedef struct _KSEMAPHORE {
  DISPATCHER_HEADER Header;  // SignalState: the count
  LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

EXTERN_C VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Returns the previous count.
EXTERN_C LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment,
                                       LONG Adjustment, BOOLEAN Wait);
EXTERN_C LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// ---- waits --------------------------------------------------------------
// Timeout: NULL waits for ever; negative is relative, positive an absolute
// system time, both in 100-ns units; zero only tests the objects.
EXTERN_C NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                              KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                              PLARGE_INTEGER Timeout);
// WaitAny returns STATUS_WAIT_0 plus the index of the object that satisfied it.
// WaitBlockArray may be NULL for up to THREAD_WAIT_OBJECTS objects.
EXTERN_C NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                 KWAIT_REASON WaitReason,
                                                 KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                 PLARGE_INTEGER Timeout,
                                                 PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject
EXTERN_C NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                               PLARGE_INTEGER Interval);

// ---- fast mutexes -------------------------------------------------------
typedef struct _FAST_MUTEX {
  LONG Count;  // 1: free
  PKTHREAD Owner;
  ULONG Contention;
  KEVENT Gate;
  ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

EXTERN_C VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex);
// Raises to APC_LEVEL; the release lowers to the IRQL of the acquire.
EXTERN_C VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX FastMutex);
EXTERN_C VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex);
EXTERN_C BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);
// For callers already at APC_LEVEL or in a critical region: the IRQL stays.
EXTERN_C VOID FASTCALL ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex);
EXTERN_C VOID FASTCALL ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex);

// ---- deferred procedure calls -------------------------------------------
struct _KDPC;
typedef VOID(NTAPI* PKDEFERRED_ROUTINE)(struct _KDPC* Dpc, PVOID DeferredContext,
                                        PVOID SystemArgument1, PVOID SystemArgument2);

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;

#define DPC_NORMAL 0
#define DPC_THREADED 1

typedef struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;  // target processor
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;  // non-NULL while queued
} KDPC, *PKDPC, *PRKDPC;

EXTERN_C VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                    PVOID DeferredContext);
// FALSE when the DPC was already queued: it then runs once, with the arguments
// of the first insertion.
EXTERN_C BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// TRUE when the DPC was queued and has been taken out: it will not run.
EXTERN_C BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);
EXTERN_C VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
EXTERN_C VOID NTAPI KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);
// Returns when every DPC queued before the call has run.
EXTERN_C VOID NTAPI KeFlushQueuedDpcs(VOID);

// ---- timers -------------------------------------------------------------
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;

typedef struct _KTIMER {
  DISPATCHER_HEADER Header;  // Inserted: the timer is set
  ULARGE_INTEGER DueTime;    // interrupt time of the next expiry
  LIST_ENTRY TimerListEntry;
  struct _KDPC* Dpc;
  LONG Period;  // milliseconds; 0: one-shot
} KTIMER, *PKTIMER, *PRKTIMER;

EXTERN_C VOID NTAPI KeInitializeTimer(PKTIMER Timer);
EXTERN_C VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// TRUE when the timer was already set: the new due time replaces the old one.
// Negative due times are relative, positive ones absolute system times. On
// expiry the timer is signalled and Dpc, if any, is queued.
EXTERN_C BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
EXTERN_C BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE when the timer was set: it will not expire, so its DPC will not be queued
// by it.
EXTERN_C BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
EXTERN_C BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer);

// ---- time ---------------------------------------------------------------
// System time: 100-ns units since 1 January 1601 (UTC).
EXTERN_C VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Interrupt time: 100-ns units since boot.
EXTERN_C ULONGLONG NTAPI KeQueryInterruptTime(VOID);
// Clock ticks since boot; one tick lasts KeQueryTimeIncrement() 100-ns units.
EXTERN_C VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount);
EXTERN_C ULONG NTAPI KeQueryTimeIncrement(VOID);
// Asks for a finer clock tick (SetResolution TRUE) or takes the request back;
// returns the tick now in force, in 100-ns units.
EXTERN_C ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);
// Busy-waits; allowed at any IRQL, meant for a few microseconds.
EXTERN_C VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);

// ---- threads ------------------------------------------------------------
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

typedef VOID(NTAPI* PKSTART_ROUTINE)(PVOID StartContext);

typedef struct _CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef struct _OBJECT_TYPE* POBJECT_TYPE;
// The object type ObReferenceObjectByHandle checks thread handles against.
EXTERN_C POBJECT_TYPE* PsThreadType;

// Creates a system thread running StartRoutine(StartContext) at PASSIVE_LEVEL.
// The handle is closed with ZwClose; the thread object is signalled when the
// thread ends.
EXTERN_C NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                             struct _OBJECT_ATTRIBUTES* ObjectAttributes,
                                             HANDLE ProcessHandle, PCLIENT_ID ClientId,
                                             PKSTART_ROUTINE StartRoutine, PVOID StartContext);
// Ends the calling system thread; does not return when it succeeds.
EXTERN_C NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus);
EXTERN_C PKTHREAD NTAPI KeGetCurrentThread(VOID);
EXTERN_C PETHREAD NTAPI PsGetCurrentThread(VOID);
// Returns the previous priority.
EXTERN_C KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
EXTERN_C KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread);

// ---- work items ---------------------------------------------------------
typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef VOID(NTAPI* PIO_WORKITEM_ROUTINE)(struct _DEVICE_OBJECT* DeviceObject, PVOID Context);

typedef enum _WORK_QUEUE_TYPE {
  CriticalWorkQueue,
  DelayedWorkQueue,
  HyperCriticalWorkQueue,
  MaximumWorkQueue
} WORK_QUEUE_TYPE;

// NULL when no work item can be had.
EXTERN_C PIO_WORKITEM NTAPI IoAllocateWorkItem(struct _DEVICE_OBJECT* DeviceObject);
// The routine runs later on a system worker thread at PASSIVE_LEVEL. The item
// may be queued again once its routine has started, and freed by the routine.
EXTERN_C VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                    WORK_QUEUE_TYPE QueueType, PVOID Context);
EXTERN_C VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
