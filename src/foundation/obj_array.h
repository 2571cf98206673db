// Growable arrays of untyped object pointers with virtual iteration. The arrays
// never own what they hold: a derived class that owns its objects deletes them
// itself before the slot storage goes. Slot storage lives in the C heap
// (malloc/realloc/free), grows linearly by a fixed step and is never shrunk.
#pragma once

#include "foundation/export.h"

class KVW_API CObjArray {
 public:
  explicit CObjArray(unsigned growth_step = 100);
  // Releases the slots through the base Cleanup, never a derived override: by
  // the time this runs the derived part is gone.
  virtual ~CObjArray();

  // Copying would share the slot table; derived owners copy their objects themselves.
  CObjArray(const CObjArray&) = delete;
  CObjArray& operator=(const CObjArray&) = delete;

  // Appends; false (array unchanged) when no slot can be obtained. A null
  // pointer is stored like any other value.
  bool AddObj(void* obj);

  // Frees the slot table; the objects are not deleted.
  virtual void Cleanup();
  // Removes the first (lowest) slot holding obj, keeping the order of the rest.
  virtual bool RemoveObj(void* obj);
  // *pos = 0, then GetNext(pos).
  virtual void* GetFirst(unsigned* pos);
  // The object at *pos, advancing *pos; null (and *pos untouched) past the end.
  virtual void* GetNext(unsigned* pos);
  virtual unsigned GetCount();

 protected:
  // Adds exactly one growth step of zeroed slots; false (unchanged) on failure.
  bool extend();

  void** m_pSlots;       // null until the first growth
  unsigned m_nCapacity;  // slots allocated
  unsigned m_nCount;     // slots in use; slots at or past it are zero
  unsigned m_nGrowBy;    // slots added by each growth
};

class KVW_API CObjArrayEx : public CObjArray {
 public:
  CObjArrayEx();
  ~CObjArrayEx() override;

  // True when obj is held. *held_count, when given, receives the number of
  // objects held (not the index of obj).
  virtual bool Find(void* obj, unsigned* held_count = nullptr);
  // Inserts obj directly after every slot holding anchor; a null anchor appends.
  // All or nothing: false when anchor is not held or the slots cannot be had.
  virtual bool InsertObjAfter(void* obj, void* anchor);
  // Inserts obj before the last slot holding anchor; a null anchor appends.
  // Keeps one spare slot: grows whenever count + 1 reaches the capacity.
  virtual bool InsertObjBefore(void* obj, void* anchor);
};
