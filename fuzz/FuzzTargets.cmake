# The fuzz targets: each is <name>.cpp here with its seed corpus in corpus/<name>/.
set(jnsocket_fuzz_targets
  StringToIPAddressFuzzer
  ScanIpAddressFuzzer
  IPAddressTextFuzzer
  StringToInt32Fuzzer
  SocketAddressFuzzer)
