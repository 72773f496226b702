# Source files of one library compiled as one translation unit per group:
# parsing the shared headers is most of an object's cost. A group holds only
# files that share no file-local name, define no macro and pull in no
# namespace (the chrono literals aside), so no call can quietly resolve to
# another file's helper; a file in no group compiles alone. Listed by folder
# under src/.
set(TOVEMAR_SOURCE_GROUPS
  "tovemar_ipc ipc: booking_entries.cpp command_table.cpp database_entries.cpp dispatcher.cpp entries.cpp export_entries.cpp invoice_entries.cpp local_ai_entries.cpp"
  "tovemar_ipc ipc: note_entries.cpp notification_entries.cpp session_entries.cpp sync_bootstrap_entries.cpp sync_entries.cpp sync_recovery_entries.cpp transcription_entries.cpp updater_entries.cpp"
  "tovemar_ipc ipc: ocr_entries.cpp recording_entries.cpp"
  "tovemar_ipc ipc: review_entries.cpp window_entries.cpp"
  "tovemar_communications features/communications: account_cleanup.cpp account_database.cpp account_sync_refresh.cpp broker_mirror.cpp calendar_commands.cpp calendar_records.cpp chat_cache.cpp draft_close.cpp"
  "tovemar_communications features/communications: calendar_store.cpp draft_records.cpp draft_retirement_journal.cpp draft_retirement_services.cpp gmail.cpp google_http.cpp links.cpp mail_commands.cpp"
  "tovemar_communications features/communications: calendar_store_kinds.cpp drafts_store.cpp mail_mirror.cpp mime.cpp provider_secrets.cpp sync_state.cpp web_url.cpp"
  "tovemar_communications features/communications: draft_operations.cpp email_items.cpp"
  "tovemar_communications features/communications: pending_sends.cpp token_lease.cpp"
  "tovemar_local_ai_assist features/local_ai/assist: assist_text.cpp communications_analysis.cpp generate.cpp note_review.cpp"
  "tovemar_local_ai_assist features/local_ai/assist: email_drafting.cpp meeting_analysis.cpp"
  "tovemar_local_ai_runtime features/local_ai/runtime: catalog.cpp device.cpp model_ops.cpp pull_line.cpp records.cpp setup.cpp state.cpp"
  "tovemar_shell shell: appbar.cpp boot.cpp hooks.cpp locale.cpp shell_startup.cpp window_queries.cpp"
  "tovemar_sync_apply sync_apply: apply_booking.cpp apply_values.cpp bootstrap_apply.cpp bootstrap_page.cpp bootstrap_run.cpp bootstrap_state.cpp"
  "tovemar_workspace_access workspace_access: archive_payload.cpp bootstrap_clear.cpp catalog_rows.cpp catalog_seed.cpp default_data.cpp external_actions.cpp external_cleanup.cpp mail_epoch.cpp"
  "tovemar_workspace_access workspace_access: guards.cpp local_workspaces.cpp mail_status.cpp operation_token.cpp reconciliation_status.cpp retirement_purge.cpp retirement_queries.cpp scope.cpp"
  "tovemar_workspace_access workspace_access: rejoin.cpp store_manifest.cpp workspace_guard.cpp workspace_ids.cpp"
  "tovemar_sync sync: acks.cpp apply_hooks.cpp bootstrap_records.cpp entity_moves.cpp outbox_export.cpp outbox_store.cpp push_batch.cpp push_budget.cpp"
  "tovemar_sync sync: sync_cycle.cpp sync_http.cpp sync_records.cpp sync_state.cpp"
  "tovemar_transcription_commands features/transcription/commands: job_commands.cpp job_results.cpp recording_audio.cpp recovery_commands.cpp segment_commands.cpp session_commands.cpp sidecar_process.cpp whisper_output.cpp"
  "tovemar_transcription_commands features/transcription/commands: job_pipeline.cpp speaker_commands.cpp"
  "tovemar_sync_recovery sync_recovery: actions.cpp commands.cpp raw_values.cpp snapshots.cpp sweep.cpp"
  "tovemar_sync_recovery sync_recovery: locators.cpp scope.cpp"
  "tovemar_session session: auth_session_clear.cpp auth_session_get.cpp auth_session_upsert.cpp backend_authority.cpp data_protection.cpp device_identity.cpp draft_retirement.cpp session_save.cpp"
  "tovemar_session session: backend_client.cpp token_commands.cpp token_store.cpp"
  "tovemar_platform platform: app.cpp audio_capture.cpp audio_synthetic.cpp console.cpp instance_guard.cpp invocation.cpp native_desktop.cpp native_dialog.cpp"
  # child_process.cpp compiles alone: its Impl, declared in the header, holds
  # file-local types, which GCC reports once the file is included in a group.
  "tovemar_platform platform: notifications.cpp shell_services.cpp"
  "tovemar_platform platform: runtime.cpp windows.cpp"
  "tovemar_review features/review: daily_start.cpp review_context.cpp snapshot_builders.cpp weekly_review.cpp workspace_snapshot.cpp"
  "tovemar_updater features/updater: cache_entries.cpp file_names.cpp install_ready.cpp updater_state.cpp versions.cpp"
  "tovemar_updater features/updater: check_and_stage.cpp feed_fetch.cpp"
  "tovemar_tasks features/tasks: checklist.cpp note_extraction.cpp outbox_mutations.cpp recurrence.cpp session_services.cpp task_commands.cpp task_create.cpp task_edits.cpp"
  "tovemar_tasks features/tasks: task_focus.cpp task_housekeeping.cpp task_queries.cpp task_record.cpp transcript_tasks.cpp work_items.cpp"
  "tovemar_ocr_jobs features/ocr/jobs: ocr_image.cpp ocr_jobs.cpp ocr_pdf.cpp ocr_sessions.cpp pdf_turns.cpp pixbuf_library.cpp tesseract_run.cpp"
  "tovemar_transcription_store features/transcription/store: action_points.cpp chunks.cpp interrupted_jobs.cpp recording_files.cpp text_rules.cpp transcription_schema.cpp upload_input.cpp"
  "tovemar_transcription_store features/transcription/store: cleanup_journal.cpp job_registry.cpp"
  "tovemar_planning features/planning: departments_resources.cpp milestones.cpp planning_dates.cpp planning_matrix.cpp planning_records.cpp planning_store.cpp rows_cells.cpp"
  "tovemar_db_setup db_setup: database_open.cpp database_selection.cpp legacy_note_sections.cpp sample_content.cpp schema.cpp schema_tables.cpp switch_services.cpp"
  "tovemar_booking features/booking: booking_bootstrap_records.cpp booking_records.cpp"
  "tovemar_app app: feature_hooks.cpp startup.cpp startup_steps.cpp"
  "tovemar_config config: app_config.cpp embedded_assets.cpp permissions.cpp"
  "tovemar_db db: active_database.cpp active_workspace.cpp connection.cpp database_files.cpp database_state.cpp default_workspace.cpp row.cpp schema_columns.cpp"
  "tovemar_db db: settings.cpp source_file_path.cpp sqlite.cpp"
  "tovemar_export features/export: bundle_writer.cpp export_commands.cpp export_snapshot.cpp"
  "tovemar_hiring features/hiring: hiring_appliers.cpp hiring_bootstrap_records.cpp hiring_tables.cpp"
  "tovemar_host host: headless_host.cpp platform_lines.cpp request_id.cpp"
  "tovemar_json json: coerce.cpp describe.cpp json.cpp members.cpp ok_result.cpp source.cpp value.cpp writer.cpp"
  "tovemar_net net: curl_library.cpp http_client.cpp"
  "tovemar_notes_store features/notes/store: daily_notes.cpp note_fts.cpp note_record.cpp note_search.cpp note_sections.cpp note_writes.cpp"
  "tovemar_ocr_store features/ocr/store: ocr_schema.cpp ocr_state.cpp ocr_text.cpp"
  "tovemar_recording_capture features/recording/capture: capture_files.cpp capture_stream.cpp input_devices.cpp recording_rows.cpp startup_repair.cpp"
  "tovemar_reminders_store features/reminders/store: daily_state.cpp reminder_settings.cpp"
  "tovemar_state state: runtime_state.cpp scope_tokens.cpp updater_status.cpp"
  "tovemar_tags features/tags: tag_commands.cpp tags.cpp"
  "tovemar_templates features/templates: archive_marker.cpp note_from_template.cpp template_record.cpp template_render.cpp templates.cpp"
  "tovemar_util util: bounded_copy.cpp ids.cpp lock_order.cpp memory.cpp minisign.cpp monotonic_clock.cpp os_error.cpp text.cpp"
  "tovemar_util util: files.cpp time.cpp"
  "tovemar_workspace_access workspace_access: retirement_resume.cpp snapshot_observation.cpp")

foreach(group IN LISTS TOVEMAR_SOURCE_GROUPS)
  string(REGEX MATCH "^([a-z_]+) ([a-z_/]+): (.*)$" parsed "${group}")
  set(target ${CMAKE_MATCH_1})
  set(folder ${PROJECT_SOURCE_DIR}/src/${CMAKE_MATCH_2})
  separate_arguments(files UNIX_COMMAND "${CMAKE_MATCH_3}")
  list(TRANSFORM files PREPEND ${folder}/)
  string(MD5 group_name "${group}")
  set_source_files_properties(${files} DIRECTORY ${folder} PROPERTIES UNITY_GROUP ${group_name})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endforeach()
