// The main-thread pieces of the service: the application object, the
// location-permission request and the main run loop.
//
// Where the platform's location services and application object do not
// exist, the request reports "authorised" at once and the run loop is a wait
// that nothing ends but StopMainRunLoop (kept for tests).
#pragma once

namespace platform {

// Answers of the location authorisation query.
enum class LocationAuthorization {
  kNotDetermined = 0,
  kRestricted = 1,
  kDenied = 2,
  kAuthorizedAlways = 3,
  kAuthorizedWhenInUse = 4,
};

LocationAuthorization locationAuthorizationStatus();

// Creates the shared application object once.
void ensureAppInitialized();
// Whether ensureAppInitialized has run.
bool appInitialized();

// The completion callback of the location request: the request was made
// (not that the user answered).
void markLocationPermissionRequestCompleted();
// Atomic read of the location-request flag (0 or 1).
int locationPermissionRequestCompleted();

// REQUIRES: called on the main thread. Asks for location permission, marks
// the request completed and runs the main run loop, which returns only after
// StopMainRunLoop.
void requestLocationAccess();

// Makes the current (or next) run of the main run loop return.
void StopMainRunLoop();

}  // namespace platform
