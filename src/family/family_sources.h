// Where a family file turns for a family it cannot read from its own file or
// does not have yet: the client database and the family file manager. Both sit
// above the family file, so they install themselves here when they come into
// being (and remove themselves when they go), each its own half; without a
// source the family file recovers from the previous year's file alone.
#pragma once

#include <cstdint>

class CFam;

namespace kvw {

// The client database's half.
class FamilyDatabaseSource {
 public:
  // Whether a client database is in use.
  virtual bool HasClientDatabase() = 0;
  // The family the client database assembles for the family file's head (the
  // file number itself when it knows no head) and the year, inactive members
  // included; owned by the caller, null when it has none. *status: 0, or the
  // database's code (1: the head's master section could not be read, and the
  // family is only what the database holds).
  virtual CFam* orphanFamilyFromDatabase(int32_t fileNumber, int year, int* status) = 0;
  // The family file number the client database gives a client; false when it
  // does not know the client.
  virtual bool ClientFileNumber(int32_t clientId, int32_t* fileNumber) = 0;

 protected:
  virtual ~FamilyDatabaseSource() = default;
};

// The family file manager's half.
class FamilyManagerSource {
 public:
  // The family the family file manager builds for a family file that is being
  // created (rolled forward from another year, or from the database); owned by
  // the caller, null when it has none. *status: 0, or 12 when another year's
  // file of the family could not be read: no family may then be built for the
  // new file from anywhere else, since it could replace what that file holds.
  virtual CFam* orphanFamilyForNewFile(int32_t fileNumber, int year, int* status) = 0;

 protected:
  virtual ~FamilyManagerSource() = default;
};

// Both halves in one object (test stand-ins).
class FamilySource : public FamilyDatabaseSource, public FamilyManagerSource {
 protected:
  ~FamilySource() override = default;
};

// Install one half (null removes it); each returns the previous one.
FamilyDatabaseSource* SetFamilyDatabaseSource(FamilyDatabaseSource* source);
FamilyManagerSource* SetFamilyManagerSource(FamilyManagerSource* source);
FamilyDatabaseSource* GetFamilyDatabaseSource();
FamilyManagerSource* GetFamilyManagerSource();

// Installs both halves of one object (null removes both); returns the object
// installed this way before, null when the halves came from elsewhere.
FamilySource* SetFamilySource(FamilySource* source);

}  // namespace kvw
