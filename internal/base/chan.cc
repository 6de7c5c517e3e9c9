/*
 * Holds the closed-channel error, one definition shared by every Chan<T>.
 */
#include "internal/base/chan.h"

namespace kavri::base {

const Error kErrChanClosed = Error::Sentinel("channel closed");

}  // namespace kavri::base
