// Object arrays for lists whose length outside input decides (the attributes of
// a parsed element, the packages of a received buffer). The base arrays grow by
// a fixed step, so n appends copy about n * n / (2 * step) slots; these grow by
// their own capacity once it passes the step, so n appends copy fewer than 2n.
// Slots, iteration and removal are the base array's.
#pragma once

#include "foundation/obj_array.h"

namespace kvw {

template <typename Array>
class DoublingArray : public Array {
 public:
  template <typename... Args>
  explicit DoublingArray(Args... args) : Array(args...), step_(this->m_nGrowBy) {}

  // Appends as Array::AddObj does; a full table first doubles.
  bool AddObj(void* obj) {
    this->m_nGrowBy = this->m_nCapacity > step_ ? this->m_nCapacity : step_;
    return Array::AddObj(obj);
  }

 private:
  unsigned step_;  // the least growth, also after Cleanup emptied the table
};

}  // namespace kvw
