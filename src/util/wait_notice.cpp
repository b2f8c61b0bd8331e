/*
 * Attaches a notice to an executor and brackets a wait with its two calls.
 */
#include "util/wait_notice.h"

namespace velkor {

boost::asio::any_io_executor with_wait_notice(boost::asio::any_io_executor executor,
                                              std::shared_ptr<WaitNotice> notice) {
  return NoticedExecutor(std::move(executor), std::move(notice));
}

OutsideWait::OutsideWait(const boost::asio::any_io_executor& executor) {
  // `target` gives null for any other executor type; the shared pointer keeps the notice alive
  // until the destructor's call.
  if (const auto* noticed = executor.target<NoticedExecutor>()) notice_ = noticed->notice();
  if (notice_) notice_->wait_began();
}

OutsideWait::~OutsideWait() {
  if (notice_) notice_->wait_ended();
}

}  // namespace velkor
