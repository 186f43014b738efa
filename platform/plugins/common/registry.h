#pragma once
// What a plug-in keeps for the page by id (HTTP requests, WebSocket connections): ids from 1,
// never reused while the registry lives, and a close at application exit after which the
// plug-in admits nothing new. Each item may belong to a document (webview::Invoke::document):
// only that document finds it, and it goes with that document. Every operation takes the
// registry's lock for one step only.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace plugins {

template <class T>
class Registry {
 public:
  // Calls `make(id, closed)` under the lock with the next id and whether the registry has been
  // closed, and keeps what it answers under that id. An answer of null keeps nothing, spends no
  // id and gives 0.
  template <class Make>
  uint64_t add(Make&& make, uint64_t document = 0) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<T> item = make(next_id_, closed_);
    if (!item) return 0;
    items_.emplace(next_id_, Entry{std::move(item), document});
    return next_id_++;
  }

  // Null when `id` is not (or no longer) registered.
  std::shared_ptr<T> find(uint64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second.item;
  }
  // Null as well when `id` belongs to another document.
  std::shared_ptr<T> find(uint64_t id, uint64_t document) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(id);
    return it == items_.end() || it->second.document != document ? nullptr : it->second.item;
  }

  // Forgets everything of `document` and answers it, for the caller to end outside the lock.
  std::vector<std::shared_ptr<T>> take_document(uint64_t document) {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<T>> taken;
    std::erase_if(items_, [&](auto& entry) {
      if (entry.second.document != document) return false;
      taken.push_back(std::move(entry.second.item));
      return true;
    });
    return taken;
  }

  void erase(uint64_t id) {
    std::lock_guard lock(mutex_);
    items_.erase(id);
  }

  // Marks the registry closed and answers everything registered now, for the caller to end
  // outside the lock.
  std::vector<std::shared_ptr<T>> close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    std::vector<std::shared_ptr<T>> all;
    for (auto& [id, entry] : items_) all.push_back(entry.item);
    return all;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<T> item;
    uint64_t document;
  };
  mutable std::mutex mutex_;
  std::map<uint64_t, Entry> items_;
  uint64_t next_id_ = 1;
  bool closed_ = false;
};

}  // namespace plugins
