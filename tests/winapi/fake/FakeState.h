// Internals shared by the fake's source files.
#pragma once

#include "FakeWin32.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace fake
{

// How a thread's end is made known. A waiter has to test done under mutex, since a notification
// sent before it waits is not kept and a wait can wake without one. The std::thread must be joined
// or detached before this is destroyed, or the process terminates.
struct ThreadState {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread thread;
};

// One struct for all kinds of handle; kind tells which fields mean something, and the rest keep
// their defaults, such as fd at -1 for no host descriptor.
struct FakeHandle {
    enum Kind { File, Volume, Vwin32, Thread, Mutex, Mapping } kind = File;
    std::string name;
    int fd = -1;
    DWORD access = 0;
    DWORD share = 0;
    DWORD flags = 0;
    uint64_t position = 0;
    std::string host;    // the host path opened, for files
    bool mapped = false; // on a mapped drive: serial is its volume's
    DWORD serial = 0;
    bool deleteOnClose = false; // by a disposition set through the handle
    // Shared, so the thread's state can outlive this handle while another owner holds it.
    std::shared_ptr<ThreadState> thread;
};

// The whole simulated machine in one place. The initial values describe an NT system with one
// processor and a zero-filled floppy in the drive; tests change single fields through the fake's
// functions.
struct State {
    // Recursive, so a fake function that holds the lock can call another that takes it again on
    // the same thread.
    std::recursive_mutex mutex;
    std::vector<std::string> calls;
    // Calls so far by name, which is what lets a Rule pick out the nth call of one function.
    std::map<std::string, int> callCounts;
    struct Rule {
        std::string name;
        int nth;
        Fault fault;
    };
    std::vector<Rule> rules;
    // Chooses a fault while the test runs, where rules are fixed beforehand.
    std::function<Fault(const std::string &)> hook;

    std::set<FakeHandle *> handles;
    // -1 means no override, a value no real size can have.
    long long fileSizeOverride = -1;

    std::string tempPath = "/tmp\\";
    std::string modulePath = "C:\\Program Files\\Quorvel\\QuorvelFloppyCreator.exe";
    std::u16string wideTempPath; // empty: tempPath read as Latin-1
    std::map<std::u16string, std::u16string> shortPaths;
    DWORD platform = VER_PLATFORM_WIN32_NT;
    struct MappedDrive {
        std::string folder;
        DWORD serial;
    };
    std::map<char, MappedDrive> drives;
    bool handleDeleteKnown = true;
    bool creationIsLastWrite = false;
    bool deviceOnlyA = false;
    DWORD deviceOnlySerial = 0;
    UINT errorMode = 0;

    bool drivePresent = true;
    std::vector<uint8_t> floppy = std::vector<uint8_t>(FLOPPY_BYTES, 0);
    std::vector<VwinRequest> vwinRequests;
    Vwin32Kind vwin32Kind = Vwin32Kind::Windows98;
    bool volumeLocked = false; // the level-0 lock of A:
    int lockRefusals = 0;
    WORD lockRefusalCode = 0;
    bool writeProtected = false;
    DWORD geometryError = 0;
    DiskGeometry geometry;

    std::map<std::string, int> mutexes; // open handles by name
    // Sizes by address, as for views below: a bare pointer does not tell how long its block is.
    std::map<void *, size_t> allocations;
    std::map<const void *, size_t> views; // from MapViewOfFile

    std::vector<int> answers;
    std::function<int(const Box &)> boxHandler;
    std::vector<Box> boxes;

    // Owns the windows. Each is allocated separately, so the raw parent and child pointers in
    // FakeWindow stay valid when the vector grows.
    std::vector<std::unique_ptr<FakeWindow>> windows;
    std::vector<Message> messages;
    std::function<void(const Message &)> messageHook;
    std::vector<int> dialogControls;
    std::function<void(HWND, DLGPROC)> dialogScript;
    bool dialogCreateFails = false;
    int commonControls = 0;

    std::vector<ThreadStart> threadStarts;
    bool realPauses = false;
    DWORD processors = 1;
    bool systemTextOverflows = false;
    bool finalPathKnown = false;
    bool unixLinks = false;
};

// Hold a Lock on its mutex while using the result: the writer may run on a thread of its own.
State &S();
using Lock = std::lock_guard<std::recursive_mutex>;

// The tests match these lines by prefix, by word position or as a whole, so a change of wording or
// word order changes their counts.
void Log(const std::string &line);
// Counts the call and returns the fault that applies to it, if any.
Fault Decide(const std::string &name);
FakeHandle *Find(HANDLE handle);
HANDLE AddHandle(FakeHandle *handle);
FakeHandle *NewHandle(FakeHandle::Kind kind, const std::string &name, int fd, DWORD access, DWORD share);
void ResetFiles();
void ResetUser();
void ResetKernel();

std::string Hex(DWORD value);

// GetFinalPathNameByHandleW, as GetProcAddress hands it out.
DWORD WINAPI FinalPathOfHandle(HANDLE file, LPWSTR path, DWORD length, DWORD flags);

} // namespace fake

// Stands for a dialog as well as for a control in it. parent and children are links only and own
// nothing.
struct FakeWindow {
    int id = 0;
    std::string text;
    bool visible = true;
    int rangeMin = 0, rangeMax = 100, pos = 0;
    FakeWindow *parent = nullptr;
    std::vector<FakeWindow *> children;
    DLGPROC proc = nullptr;
    std::thread::id owner;
    bool destroyed = false; // DialogBoxParamA has returned
    // Separate from destroyed because EndDialog only marks a dialog as ending; the window remains
    // until its loop has returned with result.
    bool ended = false;
    INT_PTR result = 0;
    LONG_PTR messageResult = 0; // DWLP_MSGRESULT
};

struct FakeModule {
    int index;
};

// Pointers into bytes hold only while the vector is neither changed nor destroyed.
struct FakeResource {
    std::vector<uint8_t> bytes;
};
