# The sources of each library that the fuzz targets link, read by
# rurov_library in a fuzz build (RUROV_FUZZ=ON): there a library with a list
# here is made of only those files, so the clang build compiles only what the
# targets use. A library without a list keeps all its sources. A target that
# comes to need another file of a listed library stops linking (an undefined
# reference): add the file here.
set(RUROV_FUZZ_SOURCES_rurov-platform file_lock files os_error own_files process unique_fd)
set(RUROV_FUZZ_SOURCES_rurov-core
  errors file_errors link media plan proxy_head settings task transport_errors)
set(RUROV_FUZZ_SOURCES_rurov-media
  ffprobe input_format listed_files media_head sound_runs text tool_files tools)
set(RUROV_FUZZ_SOURCES_rurov-providers
  errors_util json_helpers dash/manifest dash/model_reader dash/segments dash/url_join
  hls/m3u8 hls/parse ytdlp/errors ytdlp/formats)
set(RUROV_FUZZ_SOURCES_rurov-protocol frame message)
set(RUROV_FUZZ_SOURCES_rurov-bridge validate)
