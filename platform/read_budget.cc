/*
 * Keeps a per-thread pointer to the budget in force; scopes save and restore it, so they must end
 * in reverse order.
 */
#include "platform/read_budget.h"

namespace morvak {
namespace {

thread_local ReadBudget* threadReadBudget = nullptr;

}  // namespace

bool AdmitRead(std::size_t bytes) { return threadReadBudget == nullptr || threadReadBudget->Admit(bytes); }

ScopedReadBudget::ScopedReadBudget(ReadBudget& budget) : outer_(threadReadBudget) { threadReadBudget = &budget; }

ScopedReadBudget::~ScopedReadBudget() { threadReadBudget = outer_; }

}  // namespace morvak
