// The schema a fresh database has after every migration: columns (type,
// NOT NULL marked "!"), indexes, foreign keys with their delete and update
// rules (a: no action, r: restrict, c: cascade) and the seeded rows.
#include "pkg/pdb/migrate/migrate_test_fixture.h"

namespace vorerero::pdb::migrate {
namespace {

// Gives the first column of each row as text, in the order the server sends the rows. The tests
// let SQL build one line per table, index or constraint and compare whole lists position by
// position, so each query with several rows has to sort them.
std::vector<std::string> Lines(Pool& pool, const std::string& sql) {
  std::vector<std::string> out;
  auto rows = pool.Query(Context::Background(), sql);
  // A failed query becomes a single line with its message, so the comparison fails and prints the
  // reason.
  if (!rows) return {"<error " + rows.error().Message() + ">"};
  // A column that gives no string turns into "<null>", so the row keeps its place in the list.
  for (const Row& r : *rows) out.push_back(r.Get<std::string>(0).value_or("<null>"));
  return out;
}

// Pins the end state of the built-in list: columns, index names, definitions of the special
// indexes, then foreign keys. The lists must match exactly, so a migration that adds a column,
// index or foreign key needs its entry here in sorted position. Column defaults, check constraints
// and varchar lengths are not in the output, so changing them leaves these lists as they are.
TEST_F(MigrateTest, FreshDatabaseHasTheWholeSchema) {
  ASSERT_FALSE(MigrateTo(std::nullopt));
  // The number of the last migration, not how many ran: 23 steps are applied, because none has
  // version 3. A new migration moves this number, the one in UpToStopsAtTheGivenVersion and the
  // version list at the end of FreshDatabaseHasTheSeededRows.
  EXPECT_EQ(Version(), 24);

  // Types carry the short catalog names: int8 is bigint, int2 is smallint and a leading underscore
  // marks an array, so "cached_vregions _text" is a nullable text[]. Tables stand in byte order,
  // where '_' comes before lower-case letters: virtual_bucket_used_keys precedes virtual_buckets.
  // The last line is the runner's own table, whose id shows as int4! because serial makes a NOT
  // NULL integer column.
  const std::vector<std::string> columns = {
      "backend_errors: id uuid!, backend_id uuid!, request_id text, error text!, code int2!, down bool!, reported_at "
      "timestamp!, resolved_at timestamp",
      "backends: id uuid!, name text!, state text!, restricted bool!, endpoint text!, protocol text!, project_id "
      "text!, project_name text!, user_domain text!, tenant_domain text!, trust_id text!, secrets_storage_id text!, "
      "created_at timestamp!",
      "config_changes: xid xid8!",
      "edp_policies: id text!, name text!, created_by text!, description text, created_at timestamp!, updated_at "
      "timestamp, sequence_number int8!, policy jsonb!",
      "encryption_keys: id uuid!, master_key_id text!, kms_id uuid!, created_at timestamp!, revoked_at timestamp",
      "gateways: id uuid!, version text!, cache_expiry int2!, cache_max_use int2!, cached_vregions _text, "
      "log_console_enabled bool!, log_file_enabled bool!, log_file_path text!, tika_url text!, edp_enabled bool!, "
      "ui_timezone text!, s3_api_enabled bool!, secrets_storage_type text!, secrets_storage_hash varchar!",
      "iam_access_keys: id text!, user_id uuid!, status text!, create_date timestamp!, storage_id text!",
      "iam_bucket_based_policies: bucket text!, policy jsonb!, sequence_number int8!",
      "iam_group_members: group_id uuid!, user_id uuid!",
      "iam_group_policies: group_id uuid!, name text!, policy jsonb!, size int4!",
      "iam_groups: id uuid!, awsid text!, arn text!, name text!, ci_name text!, path text!, create_date timestamp!",
      "iam_login_profiles: user_id uuid, pw_create_date timestamp!, pw_last_used_date timestamp, pw_reset_required "
      "bool, secrets_storage text!",
      "iam_managed_policies: id uuid!, awsid text!, arn text!, name text!, path text!, default_version_id text!, "
      "description text, create_date timestamp!, update_date timestamp, next_version_number int4!",
      "iam_managed_policy_groups: policy_id uuid!, group_id uuid!",
      "iam_managed_policy_users: policy_id uuid!, user_id uuid!",
      "iam_permissions_boundary: user_id uuid!, policy_id uuid!",
      "iam_policy_versions: policy_id uuid!, version_id text!, create_date timestamp!, policy jsonb!",
      "iam_user_policies: user_id uuid!, name text!, policy jsonb!, size int4!",
      "iam_users: id uuid!, awsid text!, arn text!, name text!, ci_name text!, path text!, tags jsonb, create_date "
      "timestamp!, sequence_number int8!",
      "kms_providers: id uuid!, name text!, provider_type text!, provider_metadata jsonb!, active_key_id uuid, "
      "is_default bool!",
      "lifecycle_policies: virtual_bucket_id uuid!, config jsonb!, enabled_actions int4!",
      "metrics_snapshots: backend_id uuid!, backend_errors int8!, backend_down_errors int8!, data_in int8!, data_out "
      "int8!, time timestamp!",
      "multipart_upload_parts: virtual_bucket_id uuid!, key text!, upload_id text!, part_number int2!, mod_time "
      "timestamp!, size int8!, upstream_size int8!, etag text!, upstream_etag text!, checksum text",
      "multipart_uploads: virtual_bucket_id uuid!, key text!, upload_id text!, initiated timestamp!, initiator_id "
      "text!, owner_id text!, storage_class text!, metadata jsonb, ext_attrs jsonb, segment_config jsonb, upstream_id "
      "text!",
      "object_segments: object_id uuid!, segment_number int4!, segment_id uuid!, start_byte int8!, end_byte int8!",
      "objects: id uuid!, virtual_bucket_id uuid!, key text!, mod_time int8!, version_id text!, latest bool!, "
      "delete_marker bool!, size int8!, etag text!, storage_class text!, owner_id text!, expiry timestamp, parts "
      "jsonb, metadata jsonb, ext_attrs jsonb, checksum text",
      "region_links: id uuid!, upstream_region_id uuid!, virtual_region_id uuid!, created_at timestamp!",
      "runners: id uuid!, name text!, heartbeat timestamp!, created_at timestamp!",
      "secrets: key text!, value bytea!, salt bytea!, last_modified timestamp!",
      "segment_instances: id uuid!, segment_id uuid!, virtual_region_id uuid!, config jsonb!, tombstone bool!, "
      "created_at timestamp!",
      "segment_shards: id uuid!, segment_instance_id uuid!, upstream_region_id uuid!, shard_idx int4!, size int8!, "
      "digest text, backend_bucket text!, backend_key text!",
      "segments: id uuid!, virtual_bucket_id uuid!, size int8!, digest text, tombstone bool!",
      "sync_jobs: bucket text!, from_region text!, to_region text!, created_at timestamp!, last_state_change "
      "timestamp, last_reset timestamp, state text!, last_processed_object text, last_processed_object_version text, "
      "transferred_total int8!, transferred_bytes int8!, skipped_total int8!, previous_state text, "
      "state_inactive_reason text, heartbeat timestamp!",
      "tasks: id uuid!, type_id uuid!, runner_id uuid!, name text!, description text!, state int8!, timeout "
      "timestamp!, data bytea!, request_id text!",
      "upstream_buckets: id uuid!, name text!, state text!, virtual_bucket_id uuid!, virtual_region_id uuid!, "
      "upstream_region_id uuid!, created_at timestamp!",
      "upstream_regions: id uuid!, name text!, backend_id uuid!, created_at timestamp!",
      "virtual_bucket_used_keys: virtual_bucket_id uuid!, encryption_key_id uuid!, activated_at timestamp!, "
      "deactivated_at timestamp",
      "virtual_buckets: id uuid!, name text!, state text!, virtual_region_id uuid!, versioning text!, caching bool!, "
      "encryption_enabled bool!, created_at timestamp!",
      "virtual_regions: id uuid!, name text!, state text!, restricted bool!, data_shards int2!, parity_shards int2!, "
      "performance_profile text!, discard_data_shards bool!, is_default bool!, created_at timestamp!",
      "vorerero_migrations: id int4!, version int8, created_at timestamptz",
  };
  // The ORDER BY inside string_agg keeps columns in table order, which an aggregate does not
  // promise by itself; PostgreSQL puts a column added later at the end. The ELSE '' is needed:
  // without it a nullable column would make the whole || chain NULL, and string_agg would leave
  // that column out of the line.
  EXPECT_EQ(Lines(pool_,
                  "SELECT table_name || ': ' || string_agg(column_name || ' ' || udt_name || "
                  "CASE WHEN is_nullable = 'NO' THEN '!' ELSE '' END, ', ' ORDER BY ordinal_position) "
                  "FROM information_schema.columns WHERE table_schema = 'public' GROUP BY table_name ORDER BY 1"),
            columns);

  // Each entry is table:index, with the indexes behind primary keys and unique constraints
  // included. Names need not follow the columns: objects_bucket_key_mod_time_idx is built on
  // virtual_bucket_id, as its definition below shows. Look a name up here before a new migration
  // drops or changes an index.
  const std::vector<std::string> indexes = {
      "backend_errors:backend_errors_backend_reported_idx",
      "backend_errors:backend_errors_pkey",
      "backends:backends_name_key",
      "backends:backends_pkey",
      "config_changes:config_changes_pkey",
      "edp_policies:edp_policies_pkey",
      "encryption_keys:encryption_keys_pkey",
      "gateways:gateways_pkey",
      "iam_access_keys:iam_access_keys_pkey",
      "iam_bucket_based_policies:iam_bucket_based_policies_pkey",
      "iam_group_members:iam_group_members_pkey",
      "iam_group_policies:iam_group_policies_pkey",
      "iam_groups:iam_groups_arn_key",
      "iam_groups:iam_groups_awsid_key",
      "iam_groups:iam_groups_ci_name_key",
      "iam_groups:iam_groups_name_key",
      "iam_groups:iam_groups_pkey",
      "iam_login_profiles:iam_login_profiles_user_id_key",
      "iam_managed_policies:iam_managed_policies_arn_key",
      "iam_managed_policies:iam_managed_policies_awsid_key",
      "iam_managed_policies:iam_managed_policies_name_key",
      "iam_managed_policies:iam_managed_policies_pkey",
      "iam_managed_policy_groups:iam_managed_policy_groups_pkey",
      "iam_managed_policy_users:iam_managed_policy_users_pkey",
      "iam_permissions_boundary:iam_permissions_boundary_pkey",
      "iam_policy_versions:iam_policy_versions_pkey",
      "iam_user_policies:iam_user_policies_pkey",
      "iam_users:iam_users_arn_key",
      "iam_users:iam_users_awsid_key",
      "iam_users:iam_users_ci_name_key",
      "iam_users:iam_users_name_key",
      "iam_users:iam_users_pkey",
      "kms_providers:kms_providers_is_default_idx",
      "kms_providers:kms_providers_name_key",
      "kms_providers:kms_providers_pkey",
      "lifecycle_policies:lifecycle_policies_pkey",
      "metrics_snapshots:metrics_snapshots_backend_id_key",
      "multipart_upload_parts:multipart_upload_parts_pkey",
      "multipart_upload_parts:multipart_upload_parts_upstream_etag_idx",
      "multipart_uploads:multipart_uploads_initiated_idx",
      "multipart_uploads:multipart_uploads_pkey",
      "object_segments:object_segments_pkey",
      "object_segments:object_segments_segment_id_idx",
      "objects:objects_bucket_key_mod_time_idx",
      "objects:objects_bucket_latest_delete_marker_key_mod_time_idx",
      "objects:objects_expiry_idx",
      "objects:objects_pkey",
      "objects:objects_virtual_bucket_id_key_latest_idx",
      "objects:objects_virtual_bucket_id_key_version_id_idx",
      "region_links:region_links_pkey",
      "region_links:region_links_upstream_region_id_idx",
      "region_links:region_links_virtual_region_id_idx",
      "runners:runners_heartbeat",
      "runners:runners_pkey",
      "secrets:secrets_pkey",
      "segment_instances:segment_instances_created_at_idx",
      "segment_instances:segment_instances_pkey",
      "segment_instances:segment_instances_region_id_idx",
      "segment_instances:segment_instances_segment_id_idx",
      "segment_instances:segment_instances_segment_id_virtual_region_id_idx",
      "segment_shards:segment_shard_segment_instance_id_idx",
      "segment_shards:segment_shards_backend_key_idx",
      "segment_shards:segment_shards_pkey",
      "segments:segments_pkey",
      "sync_jobs:sync_jobs_pkey",
      "tasks:tasks_pkey",
      "tasks:tasks_runner_id",
      "tasks:tasks_state_timeout_idx",
      "tasks:tasks_type_id",
      "upstream_buckets:upstream_buckets_pkey",
      "upstream_buckets:upstream_buckets_vbucket_id_vregion_id_uregion_id_idx",
      "upstream_buckets:upstream_buckets_virtual_region_id_idx",
      "upstream_regions:unique_backend_upstream_region_name",
      "upstream_regions:upstream_regions_pkey",
      "virtual_bucket_used_keys:virtual_bucket_key_history_pk",
      "virtual_buckets:virtual_buckets_name_idx",
      "virtual_buckets:virtual_buckets_pkey",
      "virtual_regions:virtual_regions_is_default_idx",
      "virtual_regions:virtual_regions_name_key",
      "virtual_regions:virtual_regions_pkey",
  };
  EXPECT_EQ(Lines(pool_, "SELECT tablename || ':' || indexname FROM pg_indexes WHERE schemaname = 'public' ORDER BY 1"),
            indexes);

  // The unique and partial ones in full.
  const std::vector<std::string> index_definitions = {
      "kms_providers_is_default_idx: CREATE UNIQUE INDEX kms_providers_is_default_idx ON public.kms_providers USING "
      "btree (is_default) WHERE is_default",
      "objects_bucket_key_mod_time_idx: CREATE UNIQUE INDEX objects_bucket_key_mod_time_idx ON public.objects USING "
      "btree (virtual_bucket_id, key, mod_time DESC)",
      "objects_expiry_idx: CREATE INDEX objects_expiry_idx ON public.objects USING btree (expiry) WHERE (expiry IS NOT "
      "NULL)",
      "objects_virtual_bucket_id_key_latest_idx: CREATE UNIQUE INDEX objects_virtual_bucket_id_key_latest_idx ON "
      "public.objects USING btree (virtual_bucket_id, key, latest) WHERE latest",
      "objects_virtual_bucket_id_key_version_id_idx: CREATE UNIQUE INDEX objects_virtual_bucket_id_key_version_id_idx "
      "ON public.objects USING btree (virtual_bucket_id, key, version_id)",
      "segment_instances_segment_id_virtual_region_id_idx: CREATE UNIQUE INDEX "
      "segment_instances_segment_id_virtual_region_id_idx ON public.segment_instances USING btree (segment_id, "
      "virtual_region_id)",
      "unique_backend_upstream_region_name: CREATE UNIQUE INDEX unique_backend_upstream_region_name ON "
      "public.upstream_regions USING btree (name, backend_id)",
      "upstream_buckets_vbucket_id_vregion_id_uregion_id_idx: CREATE UNIQUE INDEX "
      "upstream_buckets_vbucket_id_vregion_id_uregion_id_idx ON public.upstream_buckets USING btree "
      "(virtual_bucket_id, virtual_region_id, upstream_region_id)",
      "virtual_bucket_key_history_pk: CREATE UNIQUE INDEX virtual_bucket_key_history_pk ON "
      "public.virtual_bucket_used_keys USING btree (virtual_bucket_id, activated_at)",
      "virtual_buckets_name_idx: CREATE UNIQUE INDEX virtual_buckets_name_idx ON public.virtual_buckets USING btree "
      "(name) WHERE (state = ANY (ARRAY['embryonic'::text, 'active'::text]))",
      "virtual_regions_is_default_idx: CREATE UNIQUE INDEX virtual_regions_is_default_idx ON public.virtual_regions "
      "USING btree (is_default) WHERE is_default",
  };
  // PostgreSQL prints indexdef in its own form, with schema, USING btree and casts written out, so
  // take expected text from the server, not from a migration. Primary keys are unique indexes too;
  // the name filters drop them along with the constraints named by default.
  // virtual_bucket_key_history_pk ends in neither suffix and so is listed. A partial unique index
  // binds only the rows in its WHERE: two virtual buckets may share a name unless both are
  // embryonic or active.
  EXPECT_EQ(Lines(pool_,
                  "SELECT indexname || ': ' || indexdef FROM pg_indexes WHERE schemaname = 'public' AND "
                  "(indexdef LIKE '%WHERE%' OR indexdef LIKE '%UNIQUE%') AND indexname NOT LIKE '%_pkey' AND "
                  "indexname NOT LIKE '%_key' ORDER BY 1"),
            index_definitions);

  // The delete rule comes first, then the update rule. With "rc", as on iam_access_keys, the
  // referenced row cannot be deleted while an access key points to it, but a change of its key is
  // carried over. With "cc", as on lifecycle_policies, the referring rows go away with the row
  // they point to. With "aa", as on objects, both a delete and a key change are refused while rows
  // still refer to it.
  const std::vector<std::string> foreign_keys = {
      "encryption_keys:encryption_keys_kms_id_id_fkey:cc",
      "iam_access_keys:iam_access_keys_user_fkey:rc",
      "iam_group_members:iam_group_members_group_fkey:rc",
      "iam_group_members:iam_group_members_user_fkey:rc",
      "iam_group_policies:iam_group_policies_group_fkey:rc",
      "iam_login_profiles:iam_login_profiles_user_fkey:rc",
      "iam_managed_policy_groups:iam_managed_policy_groups_group_fkey:rc",
      "iam_managed_policy_groups:iam_managed_policy_groups_policy_fkey:rc",
      "iam_managed_policy_users:iam_managed_policy_users_policy_fkey:rc",
      "iam_managed_policy_users:iam_managed_policy_users_user_fkey:rc",
      "iam_permissions_boundary:iam_permissions_boundary_policy_fkey:rc",
      "iam_permissions_boundary:iam_permissions_boundary_user_fkey:rc",
      "iam_policy_versions:iam_policy_versions_policy_fkey:rc",
      "iam_user_policies:iam_user_policies_user_fkey:rc",
      "kms_providers:kms_providers_active_key_id_fkey:rc",
      "lifecycle_policies:lifecycle_policies_virtual_bucket_id_fkey:cc",
      "multipart_upload_parts:multipart_upload_parts_bucket_key_upload_id_fk:cc",
      "multipart_upload_parts:multipart_upload_parts_virtual_bucket_id_fk:aa",
      "multipart_uploads:multipart_uploads_virtual_bucket_id_fk:aa",
      "object_segments:object_segments_object_id_fkey:cc",
      "object_segments:object_segments_segment_id_fkey:aa",
      "objects:objects_virtual_bucket_id_fk:aa",
      "region_links:region_links_upstream_region_id_fkey:rc",
      "region_links:region_links_virtual_region_id_fkey:rc",
      "segment_instances:segment_instances_segment_id_fkey:aa",
      "segment_instances:segment_instances_virtual_region_id_fk:aa",
      "segment_shards:segment_shards_segment_instance_id_fkey:aa",
      "segment_shards:segment_shards_upstream_region_id_fk:aa",
      "segments:segments_virtual_bucket_id_fk:aa",
      "upstream_buckets:upstream_buckets_upstream_region_id_fkey:rc",
      "upstream_buckets:upstream_buckets_virtual_bucket_id_fkey:cc",
      "upstream_buckets:upstream_buckets_virtual_region_id_fkey:rc",
      "upstream_regions:upstream_regions_backend_id_fkey:cc",
      "virtual_bucket_used_keys:virtual_bucket_used_keys_encryption_key_id_fkey:rc",
      "virtual_bucket_used_keys:virtual_bucket_used_keys_virtual_bucket_id_fkey:cc",
      "virtual_buckets:virtual_buckets_virtual_region_id_fkey:cc",
  };
  // The catalog also holds primary key, unique and check constraints, hence the filter on contype
  // 'f'. regclass prints a table without its schema as long as public is on the search path. The
  // referenced table is not part of the line.
  EXPECT_EQ(Lines(pool_,
                  "SELECT conrelid::regclass::text || ':' || conname || ':' || confdeltype::text || "
                  "confupdtype::text FROM pg_constraint WHERE connamespace = 'public'::regnamespace AND contype = 'f' "
                  "ORDER BY 1"),
            foreign_keys);
}

// Covers the rows a fresh database holds before anything uses it. Creation times are left out and
// awsid is matched by pattern; the ids of the user, backend, regions and links are fixed values,
// so seeding a different one fails here.
TEST_F(MigrateTest, FreshDatabaseHasTheSeededRows) {
  ASSERT_FALSE(MigrateTo(std::nullopt));
  EXPECT_EQ(Scalar("SELECT count(*) FROM gateways"), "1");
  // concat_ws leaves out a NULL together with its separator, which would shift the later fields.
  // cached_vregions is the one nullable column here, hence the coalesce to the word null. An empty
  // text keeps its place as two adjacent bars. So the row starts with version 7, cache_expiry 90,
  // cache_max_use 80 and no cached_vregions, then has log_console_enabled true and
  // log_file_enabled false.
  EXPECT_EQ(
      Scalar("SELECT concat_ws('|', version, cache_expiry, cache_max_use, coalesce(cached_vregions::text, 'null'), "
             "log_console_enabled, log_file_enabled, log_file_path, tika_url, edp_enabled, ui_timezone, "
             "s3_api_enabled, secrets_storage_type, secrets_storage_hash) FROM gateways"),
      "7|90|80|null|t|f|||f||t|none|");

  EXPECT_EQ(Scalar("SELECT count(*) FROM iam_users"), "1");
  // The arn repeats the path and the name: "user" plus "/adminstrators/" plus "admin" gives its
  // last part, so the three columns have to change together. tags is nullable; {} shows that an
  // empty object is stored, not NULL.
  EXPECT_EQ(Scalar("SELECT concat_ws('|', id, arn, name, ci_name, path, tags::text) FROM iam_users"),
            "a0023058-ddac-4224-8af2-48fab7fac8d7|arn:aws:iam::vorerero:user/adminstrators/admin|admin|admin|"
            "/adminstrators/|{}");
  // Only the shape is checked: the prefix AIDA, then 40 characters from 0 to 9 and A to V, 44 in
  // all. The match is case sensitive and anchored at both ends.
  EXPECT_EQ(Scalar("SELECT awsid ~ '^AIDA[0-9A-V]{40}$' FROM iam_users"), "t");

  // The rows refer to each other by id. Backend 00040c29 carries both upstream regions, 000dedfc
  // (#WBC) and 01334995 (#RC). Link 0002e361 joins 000dedfc to virtual region 000e8450, also #WBC,
  // and 11adbd82 joins 01334995 to 86b72aeb, also #RC. Neither virtual region is the default,
  // which the unique index on is_default allows because it covers true rows only.
  const std::vector<std::string> system_rows = {
      "backends|00040c29-0b59-4b9c-a484-bea200ffa50c|#WBC|active|t|fs|default",
      "region_links|0002e361-02e1-40b8-a5da-bab12b9eb559|000dedfc-15fe-4d43-a799-5fd45ab08bb8|"
      "000e8450-3b81-4541-86f0-b1c5a5923912",
      "region_links|11adbd82-49dc-4c34-9207-bb72a9fb46dd|01334995-83e9-45a0-bdff-79817c8e57e5|"
      "86b72aeb-1c78-4b62-8b13-262f56752ba5",
      "upstream_regions|000dedfc-15fe-4d43-a799-5fd45ab08bb8|#WBC|00040c29-0b59-4b9c-a484-bea200ffa50c",
      "upstream_regions|01334995-83e9-45a0-bdff-79817c8e57e5|#RC|00040c29-0b59-4b9c-a484-bea200ffa50c",
      "virtual_regions|000e8450-3b81-4541-86f0-b1c5a5923912|#WBC|active|t|1|0||f|f",
      "virtual_regions|86b72aeb-1c78-4b62-8b13-262f56752ba5|#RC|active|t|1|0||f|f",
  };
  // The literal table name leads each line, so sorting keeps the rows of one table together,
  // ordered by id. The final ORDER BY applies to the whole union, not just its last SELECT. For
  // backends, || joins protocol and six more columns into the one field "fs", so text appearing in
  // another of them would change it.
  EXPECT_EQ(
      Lines(pool_,
            "SELECT concat_ws('|', 'backends', id, name, state, restricted, protocol || endpoint || project_id || "
            "project_name || user_domain || tenant_domain || trust_id, secrets_storage_id) FROM backends "
            "UNION ALL SELECT concat_ws('|', 'region_links', id, upstream_region_id, virtual_region_id) "
            "FROM region_links "
            "UNION ALL SELECT concat_ws('|', 'upstream_regions', id, name, backend_id) FROM upstream_regions "
            "UNION ALL SELECT concat_ws('|', 'virtual_regions', id, name, state, restricted, data_shards, "
            "parity_shards, performance_profile, discard_data_shards, is_default) FROM virtual_regions "
            "ORDER BY 1"),
      system_rows);
  EXPECT_EQ(Scalar("SELECT count(*) FROM upstream_buckets"), "0");
  // Ordering by id gives the order in which the rows were written. CurrentVersion reads the row
  // with the highest id, not the highest version, so this ascending order is what makes 24 the
  // answer. The jump from 2 to 4 matches the built-in list, which has no M03.
  EXPECT_EQ(Scalar("SELECT string_agg(version::text, ',' ORDER BY id) FROM vorerero_migrations"),
            "1,2,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24");
}

}  // namespace
}  // namespace vorerero::pdb::migrate
