// Reading ahead of the walk on Windows: not done. The walk reads every
// letter itself, as it always did.
#include "platform/read_ahead.h"

namespace platform {

struct ReadAhead::State {};

ReadAhead::ReadAhead() = default;
ReadAhead::ReadAhead(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReadAhead::~ReadAhead() = default;
ReadAhead::ReadAhead(ReadAhead&&) noexcept = default;
ReadAhead& ReadAhead::operator=(ReadAhead&&) noexcept = default;
ReadAhead::operator bool() const { return state_ != nullptr; }

ReadAhead StartReadAhead(const Directory&) { return ReadAhead(); }

void ReachFile(ReadAhead&, const Directory&, const std::string&) {}

std::size_t ReadAheadDescriptors(const ReadAhead&) { return 0; }

void StopReadAhead(ReadAhead& ahead) { ahead = ReadAhead(); }

std::size_t PrefetchFile(const Directory&, const std::string&, std::size_t) { return 0; }

}  // namespace platform
