#pragma once
// The engine's LLM provider interface.
//
// Every model call of the engine goes through a `Provider`. An implementation
// overrides `complete` (and `get_name`); everything else has a working
// default built on it:
//
//   complete               no default implementation: throws ProviderError
//                          naming the operation, so a provider that forgot it
//                          fails loudly instead of answering with nothing.
//   complete_async         awaits nothing: runs `complete` on the awaiting
//                          thread and yields its result.
//   complete_stream        `complete`, then the whole content as one chunk
//                          (none when the content or the callback is empty).
//   complete_stream_async  runs `complete_stream` on the awaiting thread.
//   invoke                 `complete_stream` with a non-empty callback,
//                          `complete` otherwise.
//   get_name               pure virtual.
//
// The defaults only ever call "down" towards `complete`, never back up, so no
// pair of defaults can recurse into each other.
//
// Asynchronous forms are asio awaitables (default executor). They take the
// parameters and the callback by reference: both must stay alive until the
// awaitable has completed, as for any reference parameter of a coroutine.
// Providers that do real I/O override the async forms so that they do not
// block the executor thread.
//
// Implementations may be called from any engine thread, concurrently; they
// must be as thread-safe as that requires.
#include <functional>
#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/export.hpp>

namespace zelmarik {

// Receives each piece of streamed text. May be empty (no streaming wanted).
using ChunkCallback = std::function<void(const std::string&)>;

// A provider operation that has no implementation was called.
class ZK_API ProviderError : public std::runtime_error {
public:
    explicit ProviderError(const std::string& message);
    ~ProviderError() override;
};

class ZK_API Provider {
public:
    virtual ~Provider();

    virtual ChatCompletion complete(const CompletionParams& params);
    virtual asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params);
    virtual ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk);
    virtual asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                                  const ChunkCallback& on_chunk);
    virtual ChatCompletion invoke(const CompletionParams& params, ChunkCallback on_chunk);
    virtual std::string get_name() const = 0;
};

}  // namespace zelmarik
