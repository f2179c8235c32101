// The commands of the main window's controls.
#pragma once

// Runs the command of the control with identifier `id` (its slot in
// objects); identifiers without a command do nothing.
void run_main_command(int id);
