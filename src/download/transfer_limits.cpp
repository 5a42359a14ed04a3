// The limits of the transfer running on each thread.
#include "download/transfer_limits.h"

namespace upd {

namespace {

thread_local TransferLimits current;

}  // namespace

const TransferLimits &transfer_limits()
{
    return current;
}

ScopedTransferLimits::ScopedTransferLimits(const TransferLimits &limits)
{
    current = limits;
}

ScopedTransferLimits::~ScopedTransferLimits()
{
    current = TransferLimits();
}

}  // namespace upd
