// The fake's shared state: the call log, the fault rules and the last error.
#include "FakeState.h"

#include <cstdio>

namespace fake
{

// A local static is built on the first call, so any file of the fake can use the state whatever
// order globals are initialised in.
State &S()
{
    static State state;
    return state;
}

// One value per thread, as in Windows: an error set by a worker is not seen by the thread that
// started it.
static thread_local DWORD t_lastError = 0;

void Log(const std::string &line)
{
    Lock lock(S().mutex);
    S().calls.push_back(line);
}

std::string Hex(DWORD value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%X", value);
    return text;
}

// Counts the call, then asks the hook, then the rules in the order they were added; the first
// match wins. The count starts at 1 after a reset, and nth 0 matches every call. With rules for
// nth 2 and then nth 0, call 1 gets the second rule and call 2 the first.
Fault Decide(const std::string &name)
{
    std::function<Fault(const std::string &)> hook;
    int count;
    {
        Lock lock(S().mutex);
        count = ++S().callCounts[name];
        // Copied so that the hook runs without this lock and other threads can go on using the
        // fake.
        hook = S().hook;
    }
    if (hook) {
        Fault fault = hook(name);
        // A short count of 0 is a fault too; a hook that sets none of these leaves the choice to
        // the rules.
        if (fault.fail || fault.shortCount >= 0 || fault.carry || fault.lose || fault.flip)
            return fault;
    }
    Lock lock(S().mutex);
    for (const State::Rule &rule : S().rules)
        if (rule.name == name && (rule.nth == 0 || rule.nth == count))
            return rule.fault;
    return Fault();
}

void Reset()
{
    ResetFiles();
    ResetUser();
    ResetKernel();
    Lock lock(S().mutex);
    S().calls.clear();
    S().callCounts.clear();
    S().rules.clear();
    S().hook = nullptr;
    // Clears the calling thread's error only; other threads keep theirs.
    t_lastError = 0;
}

std::vector<std::string> Calls()
{
    Lock lock(S().mutex);
    return S().calls;
}

std::vector<std::string> CallsStartingWith(const std::string &prefix)
{
    std::vector<std::string> found;
    for (const std::string &call : Calls())
        if (call.compare(0, prefix.size(), prefix) == 0)
            found.push_back(call);
    return found;
}

void FailCall(const std::string &name, int nth, DWORD error)
{
    Fault fault;
    fault.fail = true;
    fault.error = error;
    Lock lock(S().mutex);
    S().rules.push_back({name, nth, fault});
}

void ShortCount(const std::string &name, int nth, long count)
{
    Fault fault;
    fault.shortCount = count;
    Lock lock(S().mutex);
    S().rules.push_back({name, nth, fault});
}

void CarryOnRequest(int nth, const std::string &name, long code)
{
    Fault fault;
    fault.carry = true;
    fault.carryCode = code;
    Lock lock(S().mutex);
    S().rules.push_back({name, nth, fault});
}

void LoseData(const std::string &name, int nth)
{
    Fault fault;
    fault.lose = true;
    Lock lock(S().mutex);
    S().rules.push_back({name, nth, fault});
}

void FlipData(const std::string &name, int nth, long at)
{
    Fault fault;
    fault.flip = true;
    fault.flipAt = at;
    Lock lock(S().mutex);
    S().rules.push_back({name, nth, fault});
}

// Differs from FailCall only in the afterData mark.
void FailAfterData(const std::string &name, int nth, DWORD error)
{
    Fault fault;
    fault.fail = true;
    fault.error = error;
    fault.afterData = true;
    Lock lock(S().mutex);
    S().rules.push_back({name, nth, fault});
}

void SetFaultHook(std::function<Fault(const std::string &name)> hook)
{
    Lock lock(S().mutex);
    S().hook = std::move(hook);
}

} // namespace fake

extern "C" DWORD WINAPI GetLastError(void)
{
    return fake::t_lastError;
}

extern "C" void WINAPI SetLastError(DWORD errorCode)
{
    fake::t_lastError = errorCode;
}
