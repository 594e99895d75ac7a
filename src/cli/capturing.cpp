/*
 * Fills in the capture recorder's verdict text from a transfer record, blanking the pair's label
 * unless wanted.
 */
#include "cli/capturing.h"

#include "engine/capturerecorder.h"

namespace cli {

std::string VerdictComment(const TransferRecord &r, bool withPair) {
  return capture::VerdictComment(r.index, withPair ? r.pair : std::string(), r.direction, r.outcome,
                                 r.size, r.received, r.mismatch, r.badReport);
}

}  // namespace cli
