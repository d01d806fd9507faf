#pragma once

// Registers the resource collection "updater" (forms and icon) that the static library carries.
// The program and the tests call it once before any window is built.
void registerUpdaterResources();
