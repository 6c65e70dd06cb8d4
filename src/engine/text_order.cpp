#include "engine/internal/text_order.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <memory>
#include <mutex>
#include <vector>

namespace tarvo::engine::internal {
namespace {

// A collator is not safe for simultaneous use: each comparison takes its
// own from the pool, cloned from the root collator when the pool is empty.
class CollatorPool {
 public:
  CollatorPool() {
    UErrorCode status = U_ZERO_ERROR;
    root_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) root_.reset();
  }

  std::unique_ptr<icu::Collator> take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto c = std::move(free_.back());
        free_.pop_back();
        return c;
      }
    }
    if (!root_) return nullptr;
    return std::unique_ptr<icu::Collator>(root_->clone());
  }

  void give(std::unique_ptr<icu::Collator> c) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(c));
  }

 private:
  std::unique_ptr<icu::Collator> root_;
  std::mutex mu_;
  std::vector<std::unique_ptr<icu::Collator>> free_;
};

CollatorPool& pool() {
  static CollatorPool* p = new CollatorPool;  // never destroyed: used until exit
  return *p;
}

}  // namespace

int CompareText(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  auto c = pool().take();
  if (!c) return a < b ? -1 : 1;  // no collation data: fall back to bytes
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = c->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                            icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  pool().give(std::move(c));
  if (U_FAILURE(status)) return a < b ? -1 : 1;
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

}  // namespace tarvo::engine::internal
