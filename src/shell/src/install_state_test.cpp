// install state
