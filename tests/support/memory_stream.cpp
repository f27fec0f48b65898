/*
 * Carries bytes from push or the writer to a waiting reader through one growing buffer. A timer
 * that never expires serves as the wake-up signal: each state change cancels it, and the reader
 * then looks at the state again.
 */
#include "tests/support/memory_stream.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

namespace vesk::test {

MemoryPipe::MemoryPipe(asio::any_io_executor executor)
    : data_arrived_(executor, asio::steady_timer::time_point::max()) {}

void MemoryPipe::push(std::span<const std::uint8_t> bytes) {
  // Consumed bytes are dropped only once the whole buffer is read, so head_ stays valid for the
  // unread rest.
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  wake();
}

void MemoryPipe::finish() {
  finished_ = true;
  wake();
}

void MemoryPipe::reset_reads(std::string error) {
  read_error_ = std::move(error);
  wake();
}

void MemoryPipe::fail_writes(std::string error) { write_error_ = std::move(error); }

std::vector<std::uint8_t> MemoryPipe::written_bytes() const {
  std::vector<std::uint8_t> all;
  for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
  return all;
}

void MemoryPipe::wake() { data_arrived_.cancel(); }

asio::awaitable<Status> MemoryPipe::Reader::read_exact(std::span<std::uint8_t> out) {
  MemoryPipe& p = pipe_;
  while (true) {
    // A reset wins over bytes still buffered, whereas finish lets them be read first.
    if (p.read_error_) co_return Error(*p.read_error_);
    if (p.buffer_.size() - p.head_ >= out.size()) break;
    if (p.finished_) co_return Error(kEndedEarly);
    // Cancellation is the normal way out of this wait, so its error says nothing; the loop
    // decides.
    asio::error_code ignored;
    co_await p.data_arrived_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    p.data_arrived_.expires_at(asio::steady_timer::time_point::max());
  }
  if (!out.empty()) std::memcpy(out.data(), p.buffer_.data() + p.head_, out.size());
  p.head_ += out.size();
  p.bytes_read_ += out.size();
  co_return ok_status();
}

asio::awaitable<Status> MemoryPipe::Writer::write_all(std::span<const std::uint8_t> data) {
  MemoryPipe& p = pipe_;
  if (p.write_error_) co_return Error(*p.write_error_);
  p.writes_.emplace_back(data.begin(), data.end());
  p.push(data);
  co_return ok_status();
}

}  // namespace vesk::test
