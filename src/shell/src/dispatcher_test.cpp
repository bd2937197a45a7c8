// dispatcher_test
