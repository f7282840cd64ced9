# Included by ctest once the tests of unit_tests and abi_tests have been
# discovered, to set properties by test name.
#
# The label "concurrency" goes to the tests that run the library's
# threads against each other (the async primitives, the read loop, connect and
# disconnect, the client thread, host threads calling at once). The linux-tsan
# preset runs these under ThreadSanitizer.
set(concurrency_suites
  "^unit\\.([A-Za-z]+/)?(AckFuture|Async[A-Za-z]+|FairLock|Executor|Platform[A-Za-z]+|PortChannel|PortWait|ReadLoopWatch|AdapterClient|AdapterConnection|StepExecutor|RuntimeEndsTheConnection|ConnectInstance|DisconnectExport|ConnectToProvider|WebSocketTest|LogWriter)\\."
  "^abi\\.(Channels|Connection|Endings/RuntimeEnding|Endings/DispatchWaitingForRoom|RuntimeCloses)\\.")
foreach(test IN LISTS unit_tests_TESTS abi_tests_TESTS)
  foreach(suite IN LISTS concurrency_suites)
    if(test MATCHES "${suite}")
      set_tests_properties("${test}" PROPERTIES LABELS concurrency)
      break()
    endif()
  endforeach()
endforeach()

# Under Wine every test process of the prefix logs into the one log file of
# the user's local application-data folder, and the logging tests count their
# own lines there. Appends of two Wine processes to one file have been seen
# to lose a line, so the tests that load the library take turns.
foreach(test IN LISTS abi_tests_TESTS)
  set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK tarvelo_shared_log_file)
endforeach()
