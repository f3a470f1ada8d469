// The description that the planted driver library reports for its one module,
// so a test can tell whether that library or the real one was loaded.
#pragma once

#define QV_PLANTED_DESCRIPTION "Planted library from the current folder"
