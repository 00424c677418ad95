#pragma once
// Work for the UI thread goes through the default main context's queue, whichever thread hands it
// over and whether or not the loop runs yet: never run on the caller's thread, where it would
// touch GTK or WebKit off the UI thread. Once the loop has ended, work is dropped.

#include <functional>

namespace brisel::shell {

// Queues fn on the default main context. After CloseUiQueue it is dropped without being run or
// destroyed (it may hold objects that only the UI thread may release).
void PostToUi(std::function<void()> fn);

// Called when the event loop has ended; queued work that has not run yet is dropped too.
void CloseUiQueue();
bool UiQueueClosed();

}  // namespace brisel::shell
