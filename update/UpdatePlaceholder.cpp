// Replaced by the update controller.
