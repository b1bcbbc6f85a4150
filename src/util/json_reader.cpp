#include "util/json_reader.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <array>

namespace korvane {

boost::json::value parse_json(std::string_view text, boost::system::error_code& error,
                              boost::json::storage_ptr storage) {
  boost::json::parse_options options;
  options.max_depth = json_max_depth;
  return boost::json::parse(text, error, std::move(storage), options);
}

namespace {

// Room for a usual request with the scope stamped into it; a larger message takes further blocks.
constexpr std::size_t first_block_bytes = 2048;
// First blocks freed on a thread wait there for its next messages, up to this many.
constexpr std::size_t kept_first_blocks = 64;

// Set when the thread's kept blocks are gone, at its exit: a message freed later frees its block.
thread_local bool first_blocks_gone = false;

// The first blocks a thread keeps: a busy runtime then never asks the C library for them, whose
// per-thread cache does not take blocks of this size.
class FirstBlocks {
 public:
  FirstBlocks() = default;
  FirstBlocks(const FirstBlocks&) = delete;
  FirstBlocks& operator=(const FirstBlocks&) = delete;
  ~FirstBlocks() {
    for (std::size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i]);
    first_blocks_gone = true;
  }

  unsigned char* take() {
    return count_ > 0 ? blocks_[--count_] : static_cast<unsigned char*>(::operator new(first_block_bytes));
  }
  void give_back(unsigned char* block) {
    if (count_ < kept_first_blocks) {
      blocks_[count_++] = block;
    } else {
      ::operator delete(block);
    }
  }

 private:
  std::array<unsigned char*, kept_first_blocks> blocks_{};
  std::size_t count_ = 0;
};

FirstBlocks& this_thread_first_blocks() {
  thread_local FirstBlocks blocks;
  return blocks;
}

unsigned char* take_first_block() {
  if (first_blocks_gone) return static_cast<unsigned char*>(::operator new(first_block_bytes));
  return this_thread_first_blocks().take();
}

void give_back_first_block(unsigned char* block) {
  if (first_blocks_gone) {
    ::operator delete(block);
  } else {
    this_thread_first_blocks().give_back(block);
  }
}

// A first block, taken from the thread's kept ones and given back to the thread that drops it.
class FirstBlock {
 public:
  FirstBlock() = default;
  FirstBlock(const FirstBlock&) = delete;
  FirstBlock& operator=(const FirstBlock&) = delete;
  ~FirstBlock() { give_back_first_block(bytes_); }

  unsigned char* bytes() const { return bytes_; }

 private:
  unsigned char* bytes_ = take_first_block();
};

// One growing buffer for one message, starting in a first block. The block outlives the arena
// that hands it out.
class MessageStorage final : public boost::json::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override { return arena_.allocate(bytes, alignment); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  FirstBlock first_block_;
  boost::json::monotonic_resource arena_{first_block_.bytes(), first_block_bytes};
};

}  // namespace
}  // namespace korvane

// Freeing single values from it is a no-op, so containers may skip it.
template <>
struct boost::json::is_deallocate_trivial<korvane::MessageStorage> : std::true_type {};

namespace korvane {

boost::json::storage_ptr message_storage() { return boost::json::make_shared_resource<MessageStorage>(); }

}  // namespace korvane
