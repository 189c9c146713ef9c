#include "base/queue.h"

namespace base {

const Error ErrQueueClosed = Error::New("queue closed");

}  // namespace base
