// The bytes that reads made on one thread may still take, for work done
// ahead of a consumer: a read asks before it takes its bytes, so what the
// work ahead holds stays within its budget however many threads make it.
// A thread without a budget (every thread but those that set one) reads
// without asking.
#pragma once

#include <cstddef>

namespace morvak {

class ReadBudget {
 public:
  // Whether a read may take bytes more; a refused read fails without
  // taking them.
  virtual bool Admit(std::size_t bytes) = 0;

 protected:
  ~ReadBudget() = default;
};

// Asks this thread's budget, if it has one.
bool AdmitRead(std::size_t bytes);

// The budget of this thread's reads while it lives.
class ScopedReadBudget {
 public:
  explicit ScopedReadBudget(ReadBudget& budget);
  ~ScopedReadBudget();
  ScopedReadBudget(const ScopedReadBudget&) = delete;
  ScopedReadBudget& operator=(const ScopedReadBudget&) = delete;

 private:
  ReadBudget* outer_;
};

}  // namespace morvak
